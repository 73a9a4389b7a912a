#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murvel {

// A read-only view on one value of a parsed evaluation file that knows where it
// sits, so that every error names the field ("strategies[0].aggregate.n").
// All failures are EvalFileError.
class JsonReader {
public:
    // Parses the bytes; malformed JSON is an error naming the file.
    static nlohmann::json parse(std::string_view bytes, const std::string& fileLabel);

    JsonReader(const nlohmann::json& value, std::string fileLabel, std::string path = {})
        : value_(&value), label_(std::move(fileLabel)), path_(std::move(path)) {}

    bool isNull() const { return value_->is_null(); }
    bool isString() const { return value_->is_string(); }
    bool isNumber() const { return value_->is_number(); }
    const nlohmann::json& raw() const { return *value_; }
    const std::string& path() const { return path_; }
    const std::string& label() const { return label_; }

    // The member, or none when it is absent or null (null counts as missing).
    std::optional<JsonReader> optional(const std::string& key) const;
    // The member; absent or null is an error.
    JsonReader required(const std::string& key) const;

    std::string asString() const;
    bool asBool() const;
    std::int64_t asInt() const;
    std::uint64_t asUInt64() const;
    double asDouble() const;
    std::vector<JsonReader> asArray() const;
    // An object's members, keys in byte order.
    std::vector<std::pair<std::string, JsonReader>> asMembers() const;
    void requireObject() const;

    [[noreturn]] void fail(const std::string& problem) const;

private:
    JsonReader child(const nlohmann::json& value, const std::string& step) const;

    const nlohmann::json* value_;
    std::string label_;
    std::string path_;
};

// A required 64-bit float that a writer may have stored as null for a value
// that was not finite; null reads back as not-a-number.
double requiredDoubleOrNaN(const JsonReader& object, const std::string& key);

}  // namespace murvel
