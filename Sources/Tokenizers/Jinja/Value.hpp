#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace murvel::Jinja {

struct MacroNode;
struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // keeps insertion order

// Longest text a render makes, and deepest nesting of lists and mappings that
// printing or comparing follows (a list may even contain itself).
inline constexpr std::size_t maxTextBytes = 16u << 20;
inline constexpr int maxValueDepth = 200;

// The lists and mappings made while a render runs (see ContainerArena).
struct Containers {
    std::vector<std::shared_ptr<Array>> arrays;
    std::vector<std::shared_ptr<Object>> objects;
};
inline thread_local Containers* activeContainers = nullptr;

// A template value. Lists and mappings are shared on copy, as in Python, so
// that `set ns.x = ...` changes the namespace every name refers to.
struct Value {
    enum class Type { undefined, none, boolean, integer, number, string, array, object, macro };
    Type type = Type::undefined;
    bool boolean = false;
    long long integer = 0;
    double number = 0;
    std::string string;
    std::shared_ptr<Array> array;
    std::shared_ptr<Object> object;
    const MacroNode* macro = nullptr;
    bool isNamespace = false;

    static Value none() {
        Value v;
        v.type = Type::none;
        return v;
    }
    static Value of(bool b) {
        Value v;
        v.type = Type::boolean;
        v.boolean = b;
        return v;
    }
    static Value of(long long i) {
        Value v;
        v.type = Type::integer;
        v.integer = i;
        return v;
    }
    static Value of(double d) {
        Value v;
        v.type = Type::number;
        v.number = d;
        return v;
    }
    static Value of(std::string s) {
        Value v;
        v.type = Type::string;
        v.string = std::move(s);
        return v;
    }
    static Value list(Array a = {}) {
        Value v;
        v.type = Type::array;
        v.array = std::make_shared<Array>(std::move(a));
        if (activeContainers) activeContainers->arrays.push_back(v.array);
        return v;
    }
    static Value map(Object o = {}) {
        Value v;
        v.type = Type::object;
        v.object = std::make_shared<Object>(std::move(o));
        if (activeContainers) activeContainers->objects.push_back(v.object);
        return v;
    }

    bool isUndefined() const { return type == Type::undefined; }
    bool isNumeric() const { return type == Type::integer || type == Type::number; }
    double asDouble() const { return type == Type::integer ? static_cast<double>(integer) : number; }

    const Value* find(const std::string& key) const {
        if (type != Type::object) return nullptr;
        for (const auto& [k, v] : *object) {
            if (k == key) return &v;
        }
        return nullptr;
    }
    void set(const std::string& key, Value v) {
        for (auto& [k, old] : *object) {
            if (k == key) {
                old = std::move(v);
                return;
            }
        }
        object->emplace_back(key, std::move(v));
    }
};

Value fromJson(const nlohmann::ordered_json& j);
bool truthy(const Value& v);
std::string toText(const Value& v);  // how {{ v }} prints it
// Both throw ChatTemplateError (render) beyond maxValueDepth or maxTextBytes.
std::string toJson(const Value& v, int indent, int depth = 0);  // the tojson filter
bool equal(const Value& a, const Value& b, int depth = 0);

}  // namespace murvel::Jinja
