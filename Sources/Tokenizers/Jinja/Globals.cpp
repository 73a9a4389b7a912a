// The global functions (raise_exception, range, namespace, dict, strftime_now).
#include "Tokenizers/Jinja/Renderer.hpp"

#include <ctime>

namespace murvel::Jinja {

namespace {

using Function = Value (*)(Renderer& r, const std::string& name, const Args& args);

// One function can serve several names. It receives the called name as an argument, which is how
// "namespace" and "dict" differ in their shared body.
struct Entry {
    std::vector<const char*> names;
    Function function;
};

const Entry entries[] = {
    {{"raise_exception"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name,
        [[maybe_unused]] const Args& args) -> Value {
         // The template's own reason may quote the messages, so it is not repeated.
         throw ChatTemplateError(ChatTemplateError::Kind::render, "The chat template refused the messages.");
     }},
    {{"range"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name,
        [[maybe_unused]] const Args& args) -> Value {
         // With no arguments stop keeps its 0, so range() gives an empty list. One argument is the
         // stop; two or more are start, stop and an optional step.
         long long start = 0, stop = 0, step = 1;
         if (args.positional.size() == 1) {
             stop = asInteger(args.positional[0], "range");
         } else if (args.positional.size() >= 2) {
             start = asInteger(args.positional[0], "range");
             stop = asInteger(args.positional[1], "range");
             if (args.positional.size() >= 3) step = asInteger(args.positional[2], "range");
         }
         if (step == 0) renderError("range() step is zero");
         // The span is taken in 128 bits because stop - start can exceed 64 bits when start is
         // very negative and stop very large.
         const __int128 span = step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
         const __int128 magnitude = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
         // Rounds up so that a last partial step still counts: range(1, 10, 3) has span 9 and
         // magnitude 3, so (9 + 2) / 3 = 3 items: 1, 4 and 7. A span of zero or less gives an
         // empty list.
         const __int128 count = span <= 0 ? 0 : (span + magnitude - 1) / magnitude;
         // Tested before the reserve below, so an oversized range is refused before memory is
         // taken for it.
         if (count > 1'000'000) renderError("range() is too long");
         Array a;
         a.reserve(static_cast<std::size_t>(count));
         for (__int128 k = 0; k < count; ++k) a.push_back(Value::of(static_cast<long long>(start + k * step)));
         return self.listOf(std::move(a));
     }},
    {{"namespace", "dict"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name,
        [[maybe_unused]] const Args& args) -> Value {
         Value ns = Value::map();
         ns.isNamespace = name == "namespace";
         // A mapping given first is copied entry by entry; a first argument of another type is
         // ignored. Keywords are set afterwards, on top of the copied entries.
         if (!args.positional.empty() && args.positional[0].type == Type::object) {
             for (const auto& [k, v] : *args.positional[0].object) ns.set(k, v);
         }
         for (const auto& [k, v] : args.keywords) ns.set(k, v);
         return ns;
     }},
    {{"strftime_now"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name,
        [[maybe_unused]] const Args& args) -> Value {
         const Value* fmt = args.get(0, "format");
         const std::time_t now = std::time(nullptr);
         std::tm local{};
         localtime_r(&now, &local);
         char buf[256];
         // strftime returns 0 when the result does not fit in buf, which gives an empty text. The
         // temporary from toText lives until the end of this statement, so its c_str() stays valid
         // during the call.
         const std::size_t n = std::strftime(buf, sizeof buf, fmt ? toText(*fmt).c_str() : "%Y-%m-%d", &local);
         return Value::of(std::string(buf, n));
     }},
};

}  // namespace

Value Renderer::global(const std::string& name, const Args& args) {
    static const std::unordered_map<std::string, Function> table = [] {
        std::unordered_map<std::string, Function> t;
        for (const Entry& e : entries) {
            for (const char* n : e.names) t.emplace(n, e.function);
        }
        return t;
    }();
    const auto it = table.find(name);
    if (it == table.end()) renderError("unknown function '" + shownName(name) + "'");
    return it->second(*this, name, args);
}

}  // namespace murvel::Jinja
