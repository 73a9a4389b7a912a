// The Jinja tests of `value is name(args)` (defined, string, divisibleby…), one table entry per name.
#include "Tokenizers/Jinja/Renderer.hpp"

namespace murvel::Jinja {

namespace {

using Test = bool (*)(Renderer& r, const std::string& name, const Value& v, const std::vector<Value>& extra);

// Aliases share one function, which is handed the name that was used so it can branch on it or
// quote it in an error.
struct Entry {
    std::vector<const char*> names;
    Test test;
};

// The type tests read nothing but the value's type tag and ignore extra. The comparing tests
// further down take their right-hand side from extra[0] and must check that extra is not empty
// first.
const Entry entries[] = {
    {{"defined"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool { return !v.isUndefined(); }},
    {{"undefined"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool { return v.isUndefined(); }},
    {{"none"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool { return v.type == Type::none; }},
    {{"string"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool { return v.type == Type::string; }},
    {{"number"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool { return v.isNumeric(); }},
    {{"integer"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool { return v.type == Type::integer; }},
    {{"float"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool { return v.type == Type::number; }},
    {{"boolean"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool { return v.type == Type::boolean; }},
    {{"mapping"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool { return v.type == Type::object; }},
    {{"sequence", "iterable"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool {
         // Strings and mappings count as sequences too, so a template that must tell a list from a
         // string has to test for "string" first.
         return v.type == Type::array || v.type == Type::string || v.type == Type::object;
     }},
    {{"callable"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool { return v.type == Type::macro; }},
    {{"true"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool { return v.type == Type::boolean && v.boolean; }},
    {{"false"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool { return v.type == Type::boolean && !v.boolean; }},
    {{"odd", "even"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool {
         // The value goes through asInteger before the parity check, with "odd/even" as the label
         // passed along for both names.
         const long long i = asInteger(v, "odd/even");
         // Compares with 0 rather than 1 because the C++ remainder takes the sign of the left
         // side: -3 % 2 is -1, which must still count as odd.
         return name == "odd" ? (i % 2 != 0) : (i % 2 == 0);
     }},
    {{"lower"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool {
         // A string passes when lower() leaves it unchanged, so an empty string passes. The type
         // check comes first, so a value of another type gives false rather than an error.
         return v.type == Type::string && lower(v.string) == v.string;
     }},
    {{"upper"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool {
         // The mirror of "lower": text that upper() would not change passes, and a value that is
         // not a string gives false.
         return v.type == Type::string && upper(v.string) == v.string;
     }},
    {{"equalto", "eq", "sameas"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool {
         // Without an argument there is no extra[0] to read, so the test ends in an error instead
         // of comparing with nothing.
         if (extra.empty()) renderError("unknown test '" + shownName(name) + "'");
         const Value& o = extra[0];
         // The three names share one comparison by value; "sameas" is no stricter than "eq" here.
         return equal(v, o);
     }},
    {{"ne"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool {
         if (extra.empty()) renderError("unknown test '" + shownName(name) + "'");
         const Value& o = extra[0];
         // The exact negation of "eq", built on the same equal(), so the two cannot give the same
         // answer for one pair of values.
         return !equal(v, o);
     }},
    {{"in"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool {
         if (extra.empty()) renderError("unknown test '" + shownName(name) + "'");
         const Value& o = extra[0];
         // The container decides the meaning of "in": a list is searched item by item with
         // equal(), a string for a substring, and a mapping for a key.
         if (o.type == Type::array) {
             for (const Value& x : *o.array) {
                 if (equal(x, v)) return true;
             }
             return false;
         }
         // Both sides must be strings. An empty string is found at position 0 and so is in every
         // string, while a number tested against a string falls through to false.
         if (o.type == Type::string && v.type == Type::string) return o.string.find(v.string) != std::string::npos;
         // Mapping keys are looked up as text, so a value that is not a string is converted with
         // toText first. The values stored in the mapping are not searched.
         if (o.type == Type::object) return o.find(toText(v)) != nullptr;
         return false;
     }},
    {{"gt", "greaterthan"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool {
         if (extra.empty()) renderError("unknown test '" + shownName(name) + "'");
         const Value& o = extra[0];
         // compareValues gives a three-way result whose sign carries the order: positive when v is
         // greater than the argument, zero when they rank equal, negative when v is smaller.
         return compareValues(v, o) > 0;
     }},
    {{"lt", "lessthan"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool {
         if (extra.empty()) renderError("unknown test '" + shownName(name) + "'");
         const Value& o = extra[0];
         // The value before "is" stands on the left: for "3 is lt(5)" v is 3 and o is 5, so the
         // result is negative and the test holds.
         return compareValues(v, o) < 0;
     }},
    {{"ge"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool {
         if (extra.empty()) renderError("unknown test '" + shownName(name) + "'");
         const Value& o = extra[0];
         // Includes the zero result, so values that rank equal pass both "ge" and "le" but neither
         // "gt" nor "lt".
         return compareValues(v, o) >= 0;
     }},
    {{"le"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const std::vector<Value>& extra) -> bool {
         if (extra.empty()) renderError("unknown test '" + shownName(name) + "'");
         const Value& o = extra[0];
         return compareValues(v, o) <= 0;
     }},
};

}  // namespace

// The values in extra are the test's arguments without the tested value, which comes separately as
// v.
bool Renderer::applyTest(const std::string& name, const Value& v, const std::vector<Value>& extra) {
    // Flattens the entries into one map from name to function on the first call; later calls reuse
    // it. If a name were listed twice, emplace would keep the first entry.
    static const std::unordered_map<std::string, Test> table = [] {
        std::unordered_map<std::string, Test> t;
        for (const Entry& e : entries) {
            for (const char* n : e.names) t.emplace(n, e.test);
        }
        return t;
    }();
    const auto it = table.find(name);
    // The lookup result is dereferenced right after this line, so the code relies on renderError
    // not returning.
    if (it == table.end()) renderError("unknown test '" + shownName(name) + "'");
    return it->second(*this, name, v, extra);
}

}  // namespace murvel::Jinja
