// The filters (`value|name(args)`), one table entry per name.
#include "Tokenizers/Jinja/Renderer.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace murvel::Jinja {

namespace {

using Filter = Value (*)(Renderer& r, const std::string& name, const Value& v, const Args& args);

// Returns a reference into v, so the result is valid only while v lives. Callers use it without a
// further check because renderError does not return.
const std::string& needString(const std::string& name, const Value& v) {
    if (v.type != Type::string)
        renderError("the filter '" + shownName(name) + "' needs a string, not a " + typeName(v));
    return v.string;
}

// Reports the list's length to r.work before the caller walks it, so a filter that goes over its
// items once needs no call of its own. The reference points into v's array.
const Array& needList(Renderer& r, const std::string& name, const Value& v) {
    if (v.type != Type::array) renderError("the filter '" + shownName(name) + "' needs a list, not a " + typeName(v));
    r.work(v.array->size());
    return *v.array;
}

// One row can serve several names. The filter receives the name it was called by and branches on
// it where the variants differ, as first and last do.
struct Entry {
    std::vector<const char*> names;
    Filter filter;
};

// The lambdas capture nothing, which lets them convert to the plain Filter pointer; whatever they
// need comes in through the parameters.
const Entry entries[] = {
    {{"trim"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         return Value::of(strip(needString(name, v), nullptr, true, true));
     }},
    {{"upper"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value { return Value::of(upper(needString(name, v))); }},
    {{"lower"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value { return Value::of(lower(needString(name, v))); }},
    {{"title"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value { return Value::of(title(needString(name, v))); }},
    {{"capitalize"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         const std::string& s = needString(name, v);
         // The empty string is handled apart because substr(1) on it would throw. Otherwise
         // "hELLO" becomes "Hello", since the rest is lowered too.
         return Value::of(s.empty() ? s : upper(s.substr(0, 1)) + lower(s.substr(1)));
     }},
    {{"safe"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value { return v; }},
    {{"string"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value { return Value::of(toText(v)); }},
    {{"length", "count"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         // Strings are counted through characters(), the same split that list, first, last and
         // reverse use, so the length agrees with what those filters see.
         if (v.type == Type::string) return Value::of(static_cast<long long>(characters(v.string).size()));
         if (v.type == Type::array) return Value::of(static_cast<long long>(v.array->size()));
         if (v.type == Type::object) return Value::of(static_cast<long long>(v.object->size()));
         renderError("a " + typeName(v) + " has no length");
     }},
    {{"tojson"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         const Value* indent = args.get(0, "indent");
         // A missing or non-numeric indent is passed on as -1. The upper limit checked next also
         // keeps a huge width from overflowing in the cast to int.
         long long width = indent && indent->isNumeric() ? asInteger(*indent, "indent") : -1;
         if (width > 1000) renderError("the indent width is too large");
         return self.text(toJson(v, static_cast<int>(width)));
     }},
    {{"default", "d"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         const Value* def = args.get(0, "default_value");
         const Value* boolean = args.get(1, "boolean");
         // A defined but falsy value is replaced only if the second argument is truthy:
         // default('x') keeps it, default('x', true) gives 'x'. With no default value given, the
         // replacement is the empty string.
         const bool useDefault = v.isUndefined() || (boolean && truthy(*boolean) && !truthy(v));
         return useDefault ? (def ? *def : Value::of(std::string())) : v;
     }},
    {{"int"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         if (v.type == Type::string) {
             try {
                 // stoll reads the leading integer, so "3.7" gives 3. It throws when there are no
                 // digits or the number is out of range, and both cases end as 0 instead of
                 // stopping the render.
                 return Value::of(static_cast<long long>(std::stoll(v.string)));
             } catch (const std::exception&) {
                 return Value::of(0LL);
             }
         }
         // NaN has no integer value, so it is turned into 0 before asInteger can see it.
         if (v.type == Type::number && std::isnan(v.number)) return Value::of(0LL);
         return Value::of(v.isNumeric() || v.type == Type::boolean ? asInteger(v, "int") : 0LL);
     }},
    {{"float"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         if (v.type == Type::string) {
             try {
                 // As with int, text that does not start with a number, or one outside the range
                 // of a double, becomes zero rather than an error.
                 return Value::of(std::stod(v.string));
             } catch (const std::exception&) {
                 return Value::of(0.0);
             }
         }
         return Value::of(v.isNumeric() ? v.asDouble() : 0.0);
     }},
    {{"abs"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         // The lowest integer has no positive counterpart in two's complement, so the negation has
         // to go through the checked helper.
         if (v.type == Type::integer) return Value::of(v.integer < 0 ? checkedNegate(v.integer) : v.integer);
         if (v.type == Type::number) return Value::of(std::fabs(v.number));
         renderError("abs needs a number");
     }},
    {{"list"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         if (v.type == Type::array) return Value::list(*v.array);
         if (v.type == Type::string) {
             Array a;
             for (auto& c : characters(v.string)) a.push_back(Value::of(std::move(c)));
             return Value::list(std::move(a));
         }
         if (v.type == Type::object) {
             Array a;
             // A mapping contributes only its keys, in the mapping's own iteration order; the
             // items filter gives the values as well.
             for (const auto& [k, x] : *v.object) a.push_back(Value::of(k));
             return Value::list(std::move(a));
         }
         renderError("cannot make a list of a " + typeName(v));
     }},
    {{"first", "last"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         if (v.type == Type::string) {
             const auto chars = characters(v.string);
             // An empty string or list gives a default-constructed Value rather than an error, and
             // front() and back() are never called on an empty container.
             if (chars.empty()) return Value();
             return Value::of(name == "first" ? chars.front() : chars.back());
         }
         const Array& a = needList(self, name, v);
         if (a.empty()) return Value();
         return name == "first" ? a.front() : a.back();
     }},
    {{"join"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         const Value* sep = args.get(0, "d");
         const Value* attribute = args.get(1, "attribute");
         std::string r;
         const Array& a = needList(self, name, v);
         for (std::size_t i = 0; i < a.size(); ++i) {
             // The separator goes before every item but the first, so ['a', 'b'] with '-' gives
             // "a-b". Without a separator the items simply follow each other.
             if (i && sep) r += toText(*sep);
             r += toText(attribute ? self.member(a[i], toText(*attribute)) : a[i]);
             // Checking after each item stops a runaway join early, instead of building the whole
             // text before self.text receives it.
             if (r.size() > maxOutputBytes) renderError("a text grows beyond 16 MB");
         }
         return self.text(std::move(r));
     }},
    {{"items", "dictsort"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         if (v.type != Type::object) renderError("the filter '" + name + "' needs a mapping");
         Array a;
         // Each entry becomes a two-element list of key and value. The dictsort comparison below
         // relies on the key being a string at index 0.
         for (const auto& [k, x] : *v.object) a.push_back(Value::list({Value::of(k), x}));
         if (name == "dictsort") {
             // Keys are compared without regard to case. The stable sort leaves keys that differ
             // only in case, such as 'A' and 'a', in the order the mapping gave them.
             std::stable_sort(a.begin(), a.end(), [](const Value& x, const Value& y) {
                 return lower((*x.array)[0].string) < lower((*y.array)[0].string);
             });
         }
         return Value::list(std::move(a));
     }},
    {{"reverse"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         if (v.type == Type::string) {
             // Reversing the pieces from characters() instead of the raw bytes keeps the bytes
             // inside each piece in their order.
             auto chars = characters(v.string);
             std::reverse(chars.begin(), chars.end());
             std::string s;
             for (const auto& c : chars) s += c;
             return Value::of(std::move(s));
         }
         // This copies the list, so the input value keeps its order; sort does the same.
         Array a = needList(self, name, v);
         std::reverse(a.begin(), a.end());
         return Value::list(std::move(a));
     }},
    {{"sort"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         Array a = needList(self, name, v);
         // This comes on top of the one unit per item that needList has reported, and before the
         // sorting starts.
         self.work(a.size() * 32);  // about log2 of a million comparisons per item
         const Value* reverse = args.get(0, "reverse");
         // The attribute is positional argument 2, as in Jinja's own signature, where
         // case_sensitive sits at 1.
         const Value* attribute = args.get(2, "attribute");
         std::stable_sort(a.begin(), a.end(), [&](const Value& x, const Value& y) {
             // Keys are looked up anew in every comparison, so sorting by attribute calls member
             // twice each time.
             const Value kx = attribute ? self.member(x, toText(*attribute)) : x;
             const Value ky = attribute ? self.member(y, toText(*attribute)) : y;
             return compareValues(kx, ky) < 0;
         });
         if (reverse && truthy(*reverse)) std::reverse(a.begin(), a.end());
         return Value::list(std::move(a));
     }},
    {{"unique"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         Array a;
         for (const Value& x : needList(self, name, v)) {
             // Every item is compared with all those kept so far, so the work grows with the
             // result. For [1, 2, 1] this reports 0, 1 and 2, and the first occurrences [1, 2]
             // remain.
             self.work(a.size());
             if (std::none_of(a.begin(), a.end(), [&](const Value& y) { return equal(x, y); })) a.push_back(x);
         }
         return Value::list(std::move(a));
     }},
    {{"sum"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         long long si = 0;
         double sd = 0;
         bool anyFloat = false;
         for (const Value& x : needList(self, name, v)) {
             if (x.type == Type::number) anyFloat = true;
             // The integer sum stops at the first float, because from there on only sd can be the
             // result; later integers then need no overflow check. [1, 2.5, 3] gives 6.5 from sd,
             // [1, 2] gives the integer 3, and an empty list gives the integer 0.
             if (x.type == Type::integer && !anyFloat) si = checkedAdd(si, x.integer);
             sd += x.asDouble();
         }
         return anyFloat ? Value::of(sd) : Value::of(si);
     }},
    {{"max", "min"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         const Array& a = needList(self, name, v);
         if (a.empty()) return Value();
         Value best = a[0];
         for (const Value& x : a) {
             const int c = compareValues(x, best);
             // The comparison is strict, so among equal items the first one wins for both max and
             // min.
             if (name == "max" ? c > 0 : c < 0) best = x;
         }
         return best;
     }},
    {{"replace"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         // Only positional arguments are forwarded to the string method. needString runs first, so
         // a value of another type is refused under the filter's own name.
         Args m;
         m.positional = args.positional;
         return self.method(Value::of(needString(name, v)), "replace", m);
     }},
    {{"indent"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         const Value* width = args.get(0, "width");
         const Value* first = args.get(1, "first");
         // The width defaults to 4, and a negative one counts as 0. The limit is checked before
         // pad is built, so an enormous width is refused before its spaces are allocated.
         const long long w = width ? std::max(0LL, asInteger(*width, "indent")) : 4;
         if (static_cast<unsigned long long>(w) > maxOutputBytes) renderError("a text grows beyond 16 MB");
         const std::string pad(static_cast<std::size_t>(w), ' ');
         const std::string& s = needString(name, v);
         std::string r = (first && truthy(*first)) ? pad : "";
         for (std::size_t i = 0; i < s.size(); ++i) {
             r.push_back(s[i]);
             // Padding follows a newline only when the next line has text, so blank lines and the
             // end of the string get none. With width 2, "a\n\nb\n" becomes "a\n\n  b\n".
             if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] != '\n') {
                 if (r.size() + pad.size() > maxOutputBytes) renderError("a text grows beyond 16 MB");
                 r += pad;
             }
         }
         return self.text(std::move(r));
     }},
    {{"map"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         const Array& a = needList(self, name, v);
         Array out;
         // The high index keeps the filter name at position 0 from being taken as the attribute;
         // both options are meant to be given by keyword.
         if (const Value* attribute = args.get(99, "attribute")) {
             const Value* def = args.get(99, "default");
             for (const Value& x : a) {
                 Value m = self.member(x, toText(*attribute));
                 // The default replaces only undefined members; a member that exists but is empty
                 // or false is kept.
                 out.push_back(m.isUndefined() && def ? *def : m);
             }
         } else {
             if (args.positional.empty()) renderError("map() needs a filter name or an attribute");
             const std::string f = toText(args.positional[0]);
             Args rest;
             rest.positional.assign(args.positional.begin() + 1, args.positional.end());
             // map('join', ', ') runs join on each item with ', ' as its first argument. The name
             // is looked up per item, so an unknown filter raises no error on an empty list.
             // Keyword arguments are not passed along.
             for (const Value& x : a) out.push_back(self.applyFilter(f, x, rest));
         }
         return Value::list(std::move(out));
     }},
    {{"select", "reject", "selectattr", "rejectattr"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, [[maybe_unused]] const Value& v,
        [[maybe_unused]] const Args& args) -> Value {
         const bool byAttribute = name == "selectattr" || name == "rejectattr";
         const bool keep = name == "select" || name == "selectattr";
         // This is the position of the test name, which moves by one when an attribute comes
         // first. In selectattr('role', 'equalto', 'user') the attribute is 'role', the test
         // 'equalto', and extra holds 'user'.
         const std::size_t t = byAttribute ? 1 : 0;
         std::string attribute = byAttribute && !args.positional.empty() ? toText(args.positional[0]) : "";
         std::optional<std::string> testName;
         if (args.positional.size() > t) testName = toText(args.positional[t]);
         // The min keeps the start iterator inside the vector when no test is given.
         // selectattr('role') has one argument against t + 1 = 2, so the range starts at the end
         // and extra is empty.
         std::vector<Value> extra(
             args.positional.begin() + static_cast<std::ptrdiff_t>(std::min(args.positional.size(), t + 1)),
             args.positional.end());
         Array out;
         for (const Value& x : needList(self, name, v)) {
             const Value subject = byAttribute ? self.member(x, attribute) : x;
             // Without a test name the subject's own truthiness decides. The list receives the
             // whole item x, not the attribute that was tested.
             const bool r = testName ? self.applyTest(*testName, subject, extra) : truthy(subject);
             if (r == keep) out.push_back(x);
         }
         return Value::list(std::move(out));
     }},
};

}  // namespace

// Looks the name up in a hash table that is flattened from entries on the first call and then
// reused. The name is handed on to the filter because rows with several names need it, and map
// comes back through here for each of its items.
Value Renderer::applyFilter(const std::string& name, const Value& v, const Args& args) {
    static const std::unordered_map<std::string, Filter> table = [] {
        std::unordered_map<std::string, Filter> t;
        for (const Entry& e : entries) {
            for (const char* n : e.names) t.emplace(n, e.filter);
        }
        return t;
    }();
    const auto it = table.find(name);
    if (it == table.end()) renderError("unknown filter '" + shownName(name) + "'");
    return it->second(*this, name, v, args);
}

}  // namespace murvel::Jinja
