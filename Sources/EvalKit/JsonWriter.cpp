/*
 * Builds a tree of JSON values and prints it as indented text. Each factory sets the kind and the
 * one field that goes with it and leaves the other fields at their defaults; print switches on the
 * kind and reads that field alone. Arrays and objects print their children by recursion, one depth
 * further in, and the whole tree appends to the single string that pretty starts with at depth 0.
 */
#include "EvalKit/JsonWriter.hpp"

#include "MurvelBase/JsonString.hpp"

#include <charconv>
#include <cmath>

namespace murvel {

JsonValue JsonValue::boolean(bool v) {
    JsonValue j;
    j.kind_ = Kind::boolean;
    j.bool_ = v;
    return j;
}
JsonValue JsonValue::integer(std::int64_t v) {
    JsonValue j;
    j.kind_ = Kind::integer;
    j.int_ = v;
    return j;
}
JsonValue JsonValue::unsignedInteger(std::uint64_t v) {
    JsonValue j;
    j.kind_ = Kind::unsignedInteger;
    j.uint_ = v;
    return j;
}
JsonValue JsonValue::float64(double v) {
    JsonValue j;
    j.kind_ = Kind::float64;
    j.double_ = v;
    return j;
}
JsonValue JsonValue::float32(float v) {
    JsonValue j;
    j.kind_ = Kind::float32;
    j.float_ = v;
    return j;
}
JsonValue JsonValue::string(std::string v) {
    JsonValue j;
    j.kind_ = Kind::string;
    j.string_ = std::move(v);
    return j;
}
JsonValue JsonValue::array(Array items) {
    JsonValue j;
    j.kind_ = Kind::array;
    j.items_ = std::move(items);
    return j;
}
JsonValue JsonValue::object(Object members) {
    JsonValue j;
    j.kind_ = Kind::object;
    j.members_ = std::move(members);
    return j;
}

// Storing a key again replaces its earlier value. The kind is left as it is, and print looks at
// members_ for objects alone, so call this on an object.
JsonValue& JsonValue::set(const std::string& key, JsonValue value) {
    members_.insert_or_assign(key, std::move(value));
    return *this;
}

JsonValue& JsonValue::push(JsonValue value) {
    items_.push_back(std::move(value));
    return *this;
}

namespace {

// T picks the to_chars overload, so a float must arrive as a float to get its own shortest form.
// The text does not depend on the locale, and a whole number such as 2.0 prints as "2".
template <typename T>
void appendNumber(std::string& out, T value) {
    // Room for the longest results: 20 characters for a 64-bit integer and 24 for a double such as
    // -1.7976931348623157e+308. That is why the error code is not examined.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void indent(std::string& out, int depth) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

void JsonValue::print(std::string& out, int depth) const {
    switch (kind_) {
        case Kind::null:
            out += "null";
            return;
        case Kind::boolean:
            out += bool_ ? "true" : "false";
            return;
        case Kind::integer:
            appendNumber(out, int_);
            return;
        case Kind::unsignedInteger:
            appendNumber(out, uint_);
            return;
        case Kind::float64:
            // to_chars would write "inf" or "nan" here, and neither is valid JSON.
            if (std::isfinite(double_))
                appendNumber(out, double_);
            else
                out += "null";
            return;
        case Kind::float32:
            if (std::isfinite(float_))
                appendNumber(out, float_);
            else
                out += "null";
            return;
        case Kind::string:
            out += jsonQuoted(string_);
            return;
        case Kind::array:
            if (items_.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            for (std::size_t i = 0; i < items_.size(); ++i) {
                indent(out, depth + 1);
                items_[i].print(out, depth + 1);
                // The last item gets a line break without a comma. With two items, i = 0 gives 1 <
                // 2 and a comma, and i = 1 gives 2 < 2 and none.
                out += i + 1 < items_.size() ? ",\n" : "\n";
            }
            // The closing bracket goes back to the depth of the value itself. The opening one
            // needs no indent because the caller has already placed it, after a key or an indent
            // of its own.
            indent(out, depth);
            out += "]";
            return;
        case Kind::object:
            if (members_.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            std::size_t i = 0;
            for (const auto& [key, value] : members_) {
                indent(out, depth + 1);
                out += jsonQuoted(key);
                out += " : ";
                value.print(out, depth + 1);
                out += ++i < members_.size() ? ",\n" : "\n";
            }
            indent(out, depth);
            out += "}";
            return;
    }
}

std::string JsonValue::pretty() const {
    std::string out;
    print(out, 0);
    return out;
}

}  // namespace murvel
