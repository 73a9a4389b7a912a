#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murvel {

// A JSON value as the evaluation writes it. Floats remember whether they are
// 32-bit so that they print in the shortest form of their own width (a 32-bit
// 1.1 prints as "1.1", not "1.100000023841858").
class JsonValue {
public:
    enum class Kind { null, boolean, integer, unsignedInteger, float64, float32, string, array, object };
    using Object = std::map<std::string, JsonValue>;  // byte order of the keys
    using Array = std::vector<JsonValue>;

    JsonValue() = default;
    static JsonValue boolean(bool v);
    static JsonValue integer(std::int64_t v);
    static JsonValue unsignedInteger(std::uint64_t v);
    static JsonValue float64(double v);
    static JsonValue float32(float v);
    static JsonValue string(std::string v);
    static JsonValue array(Array items = {});
    static JsonValue object(Object members = {});

    Kind kind() const { return kind_; }
    // Adds a member; an absent optional adds nothing.
    JsonValue& set(const std::string& key, JsonValue value);
    JsonValue& push(JsonValue value);

    const Object& members() const { return members_; }
    const Array& items() const { return items_; }

    // Pretty-printed, two-space indent, keys in byte order, "/" unescaped, no
    // trailing line break. A non-finite float prints as null.
    std::string pretty() const;

private:
    void print(std::string& out, int depth) const;

    Kind kind_ = Kind::null;
    bool bool_ = false;
    std::int64_t int_ = 0;
    std::uint64_t uint_ = 0;
    double double_ = 0;
    float float_ = 0;
    std::string string_;
    Array items_;
    Object members_;
};

}  // namespace murvel
