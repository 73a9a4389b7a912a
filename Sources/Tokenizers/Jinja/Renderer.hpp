#pragma once

// Renders a parsed template: scopes, statements, expressions, macros. The
// filters, tests, methods and global functions live in tables of their own
// (Filters.cpp, Tests.cpp, Methods.cpp, Globals.cpp).
#include "Tokenizers/Jinja/Support.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace murvel::Jinja {

inline constexpr std::size_t maxOutputBytes = maxTextBytes;
inline constexpr int maxDepth = 200;
inline constexpr long long maxIterations = 1'000'000;
inline constexpr std::size_t maxItems = 1'000'000;              // in one list
inline constexpr std::size_t maxWork = std::size_t{128} << 20;  // bytes built or copied, items visited
inline constexpr int maxRecursion = 1500;                       // render and eval frames, macros included

enum class Flow { normal, breakLoop, continueLoop };

// Every list and mapping made during one render stays owned here until the
// render ends, then all are emptied together: a list appended to itself
// cannot leak, and a deeply nested value is freed without deep recursion.
class ContainerArena {
public:
    ContainerArena() { activeContainers = &containers_; }
    ~ContainerArena() {
        activeContainers = nullptr;
        for (auto& a : containers_.arrays) a->clear();
        for (auto& o : containers_.objects) o->clear();
    }
    ContainerArena(const ContainerArena&) = delete;
    ContainerArena& operator=(const ContainerArena&) = delete;

private:
    Containers containers_;
};

// Positional and keyword arguments of a call, evaluated.
struct Args {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> keywords;
    const Value* get(std::size_t i, const char* key) const {
        for (const auto& [k, v] : keywords) {
            if (k == key) return &v;
        }
        return i < positional.size() ? &positional[i] : nullptr;
    }
};

class Renderer {
public:
    explicit Renderer(const nlohmann::ordered_json& context);

    std::string run(const Body& body);
    void setSource(std::string_view source) { source_ = source; }

    // For the built-ins: budgets and checked construction of results.
    void work(std::size_t units) {
        work_ += units;
        if (work_ > maxWork) renderError("the template does too much work");
    }
    static std::size_t footprint(const Value& v) { return sizeof(Value) + v.string.size(); }
    Value text(std::string s);
    Value listOf(Array a);
    static Value member(const Value& target, const std::string& name);

    // The built-ins, dispatched through their tables.
    Value applyFilter(const std::string& name, const Value& v, const Args& args);
    bool applyTest(const std::string& name, const Value& v, const std::vector<Value>& extra);
    Value method(const Value& target, const std::string& name, const Args& args);
    Value global(const std::string& name, const Args& args);

private:
    using Scope = std::unordered_map<std::string, Value>;

    class RecursionGuard {
    public:
        explicit RecursionGuard(int& depth) : depth_(depth) {
            if (++depth_ > maxRecursion) renderError("the template recurses too deeply");
        }
        ~RecursionGuard() { --depth_; }
        RecursionGuard(const RecursionGuard&) = delete;
        RecursionGuard& operator=(const RecursionGuard&) = delete;

    private:
        int& depth_;
    };

    Value lookup(const std::string& name) const;
    Value* lookupRef(const std::string& name);
    void emit(std::string& out, std::string_view text);
    Value copied(Value v) {
        work(v.string.size());
        return v;
    }
    Flow renderBody(const Body& body, std::string& out);
    void assign(const std::vector<std::string>& targets, const Value& v);
    Flow render(const Node& n, std::string& out);
    Flow renderFor(const Node& n, std::string& out);
    Value eval(const Expr& e);
    static Value subscript(const Value& target, const Value& key);
    Value slice(const Expr& e);
    Value binary(const Expr& e);
    Args arguments(const Expr& e, std::size_t skip);
    Value call(const Expr& e);
    Value concatenate(const std::string& a, const std::string& b);
    Value callMacro(const Node& macro, const Args& args);
    bool test(const Expr& e);
    Value filter(const Expr& e);

    std::vector<Scope> scopes_;
    std::vector<std::unique_ptr<MacroNode>> macros_;
    int depth_ = 0;
    int recursion_ = 0;
    long long iterations_ = 0;
    std::size_t work_ = 0;
    std::optional<std::string_view> source_;
    std::size_t at_ = 0;
};

}  // namespace murvel::Jinja
