/*
 * Brings JSON into template values and turns values back into text. fromJson builds the tree;
 * truthy and equal answer questions about it; toText and toJson print it. toText handles scalars
 * itself and hands lists and mappings to toJson on one line. Since lists and mappings are shared
 * and may form cycles, toJson and equal pass a depth down their recursion and throw once it
 * exceeds maxValueDepth.
 */
#include "Tokenizers/Jinja/Value.hpp"

#include "MurvelBase/JsonString.hpp"

#include "Tokenizers/TokenizerError.hpp"

#include <charconv>
#include <cmath>

namespace murvel::Jinja {

// Converts recursively, children before their container. Value::list and Value::map register each
// container with the active arena, if there is one, so conversion during a render leaves ownership
// there too.
Value fromJson(const nlohmann::ordered_json& j) {
    switch (j.type()) {
        case nlohmann::ordered_json::value_t::null:
            return Value::none();
        case nlohmann::ordered_json::value_t::boolean:
            return Value::of(j.get<bool>());
        case nlohmann::ordered_json::value_t::number_integer:
            return Value::of(j.get<long long>());
        case nlohmann::ordered_json::value_t::number_unsigned:
            return Value::of(static_cast<long long>(j.get<unsigned long long>()));
        case nlohmann::ordered_json::value_t::number_float:
            return Value::of(j.get<double>());
        case nlohmann::ordered_json::value_t::string:
            return Value::of(j.get<std::string>());
        case nlohmann::ordered_json::value_t::array: {
            Array a;
            a.reserve(j.size());
            for (const auto& e : j) a.push_back(fromJson(e));
            return Value::list(std::move(a));
        }
        case nlohmann::ordered_json::value_t::object: {
            Object o;
            o.reserve(j.size());
            // ordered_json iterates in insertion order and Object is a vector of pairs, so keys
            // keep the order of the input.
            for (auto it = j.begin(); it != j.end(); ++it) o.emplace_back(it.key(), fromJson(it.value()));
            return Value::map(std::move(o));
        }
        default:
            return Value();
    }
}

// Empty strings, lists and mappings count as false, as do zero, none and undefined. A string such
// as "false" or "0" is true because it is not empty.
bool truthy(const Value& v) {
    switch (v.type) {
        case Value::Type::undefined:
        case Value::Type::none:
            return false;
        case Value::Type::boolean:
            return v.boolean;
        case Value::Type::integer:
            return v.integer != 0;
        case Value::Type::number:
            return v.number != 0;
        case Value::Type::string:
            return !v.string.empty();
        case Value::Type::array:
            return !v.array->empty();
        case Value::Type::object:
            return !v.object->empty();
        case Value::Type::macro:
            return true;
    }
    return false;
}

namespace {

// The top level is depth 0, so depth 200 still passes and 201 throws. A list that contains itself
// ends here instead of exhausting the stack.
void checkDepth(int depth) {
    if (depth > maxValueDepth) {
        throw ChatTemplateError(ChatTemplateError::Kind::render,
                                "The chat template cannot be rendered: a value nests too deeply.");
    }
}

void checkSize(const std::string& out) {
    if (out.size() > maxTextBytes) {
        throw ChatTemplateError(ChatTemplateError::Kind::render,
                                "The chat template cannot be rendered: a text grows beyond 16 MB.");
    }
}

std::string numberText(double d) {
    // Whole floats keep one decimal, so 3.0 prints as "3.0" and stays distinct from the integer 3.
    // The 1e16 limit keeps this form short enough for the buffer; 1e16 itself takes the other path
    // and prints as "1e+16".
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 1);
        return std::string(buf, r.ptr);
    }
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.1 prints as "0.1".
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

}  // namespace

// A negative indent prints on one line, [1, 2]; zero or more puts each element on its own line,
// indented by indent times depth. The depth argument serves both the indentation and the nesting
// limit.
std::string toJson(const Value& v, int indent, int depth) {
    checkDepth(depth);
    std::string out;
    const auto newline = [&](int d) {
        // Only a negative indent suppresses the break; indent 0 still starts new lines, without
        // spaces.
        if (indent < 0) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * d), ' ');
    };
    switch (v.type) {
        case Value::Type::undefined:
        case Value::Type::none:
            return "null";
        case Value::Type::boolean:
            return v.boolean ? "true" : "false";
        case Value::Type::integer:
            return std::to_string(v.integer);
        case Value::Type::number:
            return numberText(v.number);
        // JSON.stringify's escaping, as the JavaScript reference prints tojson
        // (Python's Jinja would also escape < > & ').
        case Value::Type::string:
            appendJsonQuoted(out, v.string);
            return out;
        case Value::Type::macro:
            return "null";
        case Value::Type::array: {
            // Returning early keeps an empty list as "[]" even when indenting, with no line break
            // between the brackets.
            if (v.array->empty()) return "[]";
            out.push_back('[');
            bool first = true;
            for (const Value& e : *v.array) {
                // When indenting, a line break follows the comma, so the space is left out to
                // avoid trailing blanks.
                if (!first) out += indent < 0 ? ", " : ",";
                first = false;
                newline(depth + 1);
                out += toJson(e, indent, depth + 1);
                // Checked after each element, not just at the end: a list holding another list
                // twice doubles the text at each level, so a few dozen small shared lists could
                // otherwise use up memory.
                checkSize(out);
            }
            newline(depth);
            out.push_back(']');
            return out;
        }
        case Value::Type::object: {
            if (v.object->empty()) return "{}";
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : *v.object) {
                if (!first) out += indent < 0 ? ", " : ",";
                first = false;
                newline(depth + 1);
                appendJsonQuoted(out, k);
                out += ": ";
                out += toJson(e, indent, depth + 1);
                checkSize(out);
            }
            newline(depth);
            out.push_back('}');
            return out;
        }
    }
    return out;
}

// Strings print raw and none prints as nothing, but only at the top level. Inside a list the JSON
// rules apply: a list of none and "a" prints as [null, "a"].
std::string toText(const Value& v) {
    switch (v.type) {
        case Value::Type::undefined:
        case Value::Type::none:
            return "";
        case Value::Type::string:
            return v.string;
        case Value::Type::boolean:
            return v.boolean ? "true" : "false";
        case Value::Type::integer:
            return std::to_string(v.integer);
        case Value::Type::number:
            return numberText(v.number);
        case Value::Type::macro:
            return "";
        default:
            return toJson(v, -1);
    }
}

bool equal(const Value& a, const Value& b, int depth) {
    checkDepth(depth);
    // Numbers compare across types, so 1 equals 1.0. This must come before the type comparison
    // below, which would treat them as different.
    if (a.isNumeric() && b.isNumeric()) return a.asDouble() == b.asDouble();
    if (a.type == Value::Type::boolean && b.type == Value::Type::boolean) return a.boolean == b.boolean;
    if (a.type != b.type) {
        const bool an = a.type == Value::Type::none || a.isUndefined();
        const bool bn = b.type == Value::Type::none || b.isUndefined();
        return an && bn && a.type == b.type;
    }
    switch (a.type) {
        case Value::Type::string:
            return a.string == b.string;
        case Value::Type::undefined:
        case Value::Type::none:
            return true;
        case Value::Type::array:
            // Equal sizes are established first, which also keeps the index into b within bounds.
            if (a.array->size() != b.array->size()) return false;
            for (std::size_t i = 0; i < a.array->size(); ++i) {
                if (!equal((*a.array)[i], (*b.array)[i], depth + 1)) return false;
            }
            return true;
        case Value::Type::object:
            if (a.object->size() != b.object->size()) return false;
            // Looks each key up by name, so two mappings with the same entries in a different
            // order are equal. The cost grows with the product of their sizes, as find scans
            // linearly.
            for (const auto& [k, e] : *a.object) {
                const Value* other = b.find(k);
                if (!other || !equal(e, *other, depth + 1)) return false;
            }
            return true;
        case Value::Type::macro:
            // Macros are equal only when both values point to the same MacroNode.
            return a.macro == b.macro;
        default:
            return false;
    }
}

}  // namespace murvel::Jinja
