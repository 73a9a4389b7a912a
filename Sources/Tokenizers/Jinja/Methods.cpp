// Methods of strings, mappings and lists (`value.name(args)`), one table
// per receiver type.
#include "Tokenizers/Jinja/Renderer.hpp"

#include <optional>

namespace murvel::Jinja {

namespace {

using Method = Value (*)(Renderer& r, const std::string& name, const Value& target, const Args& args);

// A method function gets the receiver as target. It can rely on the receiver's type, because
// Renderer::method picks the table by that type.
struct Entry {
    std::vector<const char*> names;
    Method method;
};

// Reads an argument by position or keyword. An absent, none or undefined argument gives nullopt,
// so callers can treat "not given" and "given as none" alike; other values are turned into text.
std::optional<std::string> argText(const Args& args, std::size_t i, const char* key) {
    const Value* v = args.get(i, key);
    if (!v || v->type == Type::none || v->isUndefined()) return std::nullopt;
    return toText(*v);
}

const Entry stringMethods[] = {
    {{"strip", "lstrip", "rstrip"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         const std::string& s = target.string;
         const auto chars = argText(args, 0, "chars");
         // The last two arguments select the sides: "lstrip" passes true and false, "rstrip" false
         // and true, and "strip" true twice. A null chars pointer stands for no character set
         // given.
         return Value::of(strip(s, chars ? &*chars : nullptr, name != "rstrip", name != "lstrip"));
     }},
    {{"upper"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         const std::string& s = target.string;
         return Value::of(upper(s));
     }},
    {{"lower"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         const std::string& s = target.string;
         return Value::of(lower(s));
     }},
    {{"title"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         const std::string& s = target.string;
         return Value::of(title(s));
     }},
    {{"capitalize"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         const std::string& s = target.string;
         // The empty case is split off because substr(1) throws on an empty string. Otherwise
         // "hELLO" becomes "H" + "ello".
         return Value::of(s.empty() ? s : upper(s.substr(0, 1)) + lower(s.substr(1)));
     }},
    {{"startswith", "endswith"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         const std::string& s = target.string;
         const auto p = argText(args, 0, "prefix").value_or("");
         // rfind with position 0 can match at the start alone, so it does not scan the whole text.
         // For "endswith" the size check must come first, or the unsigned subtraction would wrap.
         // A missing argument counts as an empty text and matches.
         const bool r = name == "startswith"
                            ? s.rfind(p, 0) == 0
                            : (s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0);
         return Value::of(r);
     }},
    {{"replace"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         const std::string& s = target.string;
         const auto a = argText(args, 0, "old").value_or(""), b = argText(args, 1, "new").value_or("");
         // An empty search text would match at every position without moving forward, so the loop
         // below would not end; the text is returned unchanged instead.
         if (a.empty()) return Value::of(s);
         std::string r;
         std::size_t at = 0, hit;
         while ((hit = s.find(a, at)) != std::string::npos) {
             r.append(s, at, hit - at);
             r += b;
             at = hit + a.size();
             // Checked after each replacement, so a short search text with a long replacement is
             // stopped while it grows, not after the whole result has been built.
             if (r.size() > maxOutputBytes) renderError("a text grows beyond 16 MB");
         }
         r.append(s, at);
         return self.text(std::move(r));
     }},
    {{"split"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         const std::string& s = target.string;
         const auto sep = argText(args, 0, "sep");
         const Value* maxv = args.get(1, "maxsplit");
         // A negative limit means no limit, which is also what a missing or non-numeric maxsplit
         // gives.
         long long max = maxv && maxv->isNumeric() ? asInteger(*maxv, "maxsplit") : -1;
         Array parts;
         // Without a separator, runs of blanks separate the parts, so leading, trailing and
         // doubled blanks give no empty parts.
         if (!sep) {
             std::size_t i = 0;
             while (i < s.size()) {
                 while (i < s.size() && isBlank(s[i])) ++i;
                 if (i >= s.size()) break;
                 std::size_t j = i;
                 // Once the limit is reached, the rest goes in as one part: "a b c" with maxsplit
                 // 1 gives "a" and "b c".
                 if (max >= 0 && static_cast<long long>(parts.size()) == max) {
                     j = s.size();
                 } else {
                     while (j < s.size() && !isBlank(s[j])) ++j;
                 }
                 parts.push_back(Value::of(s.substr(i, j - i)));
                 i = j;
             }
         } else {
             // An empty separator would be found at the same place again and again, so it is
             // refused before the loop.
             if (sep->empty()) renderError("split() with an empty separator");
             std::size_t at = 0, hit;
             // The limit is tested before the search, so maxsplit 0 returns the whole text as one
             // part. Neighbouring separators do give empty parts: "a,,b" split at "," is "a", ""
             // and "b".
             while ((max < 0 || static_cast<long long>(parts.size()) < max) &&
                    (hit = s.find(*sep, at)) != std::string::npos) {
                 parts.push_back(Value::of(s.substr(at, hit - at)));
                 at = hit + sep->size();
             }
             parts.push_back(Value::of(s.substr(at)));
         }
         return self.listOf(std::move(parts));
     }},
    {{"find"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         const std::string& s = target.string;
         // The result is a byte offset, or -1 when nothing is found; a UTF-8 character of several
         // bytes moves later positions by more than one.
         return Value::of(
             static_cast<long long>(s.find(argText(args, 0, "sub").value_or("")) == std::string::npos
                                        ? -1
                                        : static_cast<long long>(s.find(argText(args, 0, "sub").value_or("")))));
     }},
    {{"count"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         const std::string& s = target.string;
         const auto sub = argText(args, 0, "sub").value_or("");
         long long c = 0;
         if (!sub.empty()) {
             // Jumps past each hit, so matches do not overlap: "aa" occurs twice in "aaaa". An
             // empty search text is kept out of this loop, where it would not advance, and counts
             // 0.
             for (std::size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++c;
         }
         return Value::of(c);
     }},
    {{"join"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         const std::string& s = target.string;
         const Value* list = args.get(0, "iterable");
         std::string r;
         // An argument that is missing or not a list leaves the result empty and raises no error.
         if (list && list->type == Type::array) {
             for (std::size_t i = 0; i < list->array->size(); ++i) {
                 // The receiver is the separator and goes before each item but the first: "-" with
                 // the items "a" and "b" gives "a-b".
                 r += (i ? s : "") + toText((*list->array)[i]);
                 if (r.size() > maxOutputBytes) renderError("a text grows beyond 16 MB");
             }
         }
         return self.text(std::move(r));
     }},
};

const Entry mappingMethods[] = {
    {{"get"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         const Value* key = args.get(0, "key");
         if (key) {
             // A key that is present wins even if its value is none; the default is used when the
             // key is not found.
             if (const Value* v = target.find(toText(*key))) return *v;
         }
         const Value* def = args.get(1, "default");
         return def ? *def : Value::none();
     }},
    {{"items", "keys", "values"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         Array a;
         // The three names share one walk over the mapping, so items, keys and values come in the
         // same order.
         for (const auto& [k, v] : *target.object) {
             if (name == "items")
                 a.push_back(Value::list({Value::of(k), v}));
             else if (name == "keys")
                 a.push_back(Value::of(k));
             else
                 a.push_back(v);
         }
         return Value::list(std::move(a));
     }},
};

const Entry listMethods[] = {
    {{"append"},
     []([[maybe_unused]] Renderer& self, [[maybe_unused]] const std::string& name, const Value& target,
        [[maybe_unused]] const Args& args) -> Value {
         const Value* v = args.get(0, "item");
         // Tested before the push, so a full list is refused unchanged.
         if (target.array->size() >= maxItems) renderError("a list grows beyond a million items");
         // The footprint of the item is reported to work() before the list changes, so if that
         // call throws, the list is still as it was.
         self.work(v ? self.footprint(*v) : sizeof(Value));
         // The target is const, but its array is reached through a pointer, so this changes the
         // caller's list itself. Like Python's append, the method then returns none.
         target.array->push_back(v ? *v : Value());
         return Value::none();
     }},
};

// Takes the array by reference so that N is deduced and the loop covers the whole table.
template <std::size_t N>
std::unordered_map<std::string, Method> tableOf(const Entry (&entries)[N]) {
    std::unordered_map<std::string, Method> t;
    for (const Entry& e : entries) {
        for (const char* n : e.names) t.emplace(n, e.method);
    }
    return t;
}

}  // namespace

Value Renderer::method(const Value& target, const std::string& name, const Args& args) {
    static const auto strings = tableOf(stringMethods);
    static const auto mappings = tableOf(mappingMethods);
    static const auto lists = tableOf(listMethods);
    // Types other than string, mapping and list have no table and go straight to the error below.
    const std::unordered_map<std::string, Method>* table = target.type == Type::string   ? &strings
                                                           : target.type == Type::object ? &mappings
                                                           : target.type == Type::array  ? &lists
                                                                                         : nullptr;
    if (table) {
        // A name missing from the receiver's table falls through to the same error as a type
        // without methods. The function has no return after it, so it relies on renderError not
        // returning.
        if (const auto it = table->find(name); it != table->end()) return it->second(*this, name, target, args);
    }
    renderError("a " + typeName(target) + " has no method '" + shownName(name) + "'");
}

}  // namespace murvel::Jinja
