#pragma once

// How the competitive files (corpus, audit, snapshot, blind review) are read:
// snake_case keys turned into field names, unknown keys ignored, dates to the
// second with a time-zone designator. Every failure is an EvalFileError that
// names the file and the field.

#include "EvalKit/JsonReader.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::competitivejson {

// "session_id" → "sessionId", "__a_b__" → "__aB__"; a key without inner
// underscores is taken unchanged, so a field name written as such is accepted.
std::string fieldName(std::string_view key);

// One JSON object seen through its converted keys. When two keys convert to
// the same field, the one first in byte order wins.
class Object {
public:
    explicit Object(const JsonReader& object);

    // None when absent or null.
    std::optional<JsonReader> optional(std::string_view field) const;
    // Absent or null is an error naming the snake_case key.
    JsonReader required(std::string_view field) const;

    std::string string(std::string_view field) const;
    bool boolean(std::string_view field) const;
    std::int64_t integer(std::string_view field) const;
    std::optional<std::string> optionalString(std::string_view field) const;
    std::vector<std::string> strings(std::string_view field) const;
    // A map-valued field: its keys are data and are kept as written.
    std::map<std::string, std::string> stringMap(std::string_view field) const;
    std::chrono::sys_seconds date(std::string_view field) const;

    const JsonReader& reader() const { return object_; }

private:
    JsonReader object_;
    std::map<std::string, JsonReader> fields_;
};

// The JSON of a whole competitive file; unreadable or malformed is an error.
nlohmann::json parseFile(const std::string& path, std::string_view what);

// The one integer "schema_version" of a top-level object, read before anything else.
std::int64_t probeSchemaVersion(const nlohmann::json& document, const std::string& label);

// "2024-05-01T09:30:00Z" or "2024-05-01T11:30:00+02:00"; fractions of a second are refused.
std::optional<std::chrono::sys_seconds> parseInternetDate(std::string_view text);

// Exactly 64 ASCII hexadecimal digits, either letter case; nothing else
// counts as a digit (full-width forms included).
bool isSha256Text(std::string_view text);

}  // namespace murvel::competitivejson
