/*
 * Parses JSON text and reads typed values out of it, turning each problem into an EvalFileError
 * that says where it lies. parse reports syntax errors by line and column. After that, a
 * JsonReader carries the file label and the path walked so far, which child extends at every step,
 * so a failed conversion deep in the document can name its field. The as... methods check the kind
 * before converting.
 */
#include "EvalKit/JsonReader.hpp"

#include "EvalKit/EvalError.hpp"

#include <cmath>
#include <limits>

namespace murvel {

namespace {

// Builds the document like the library's own parser but keeps where a failure
// happened instead of the library's message, which quotes the document.
class PositionedParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    // Passing false stops the base class from throwing, so parse can build its own error.
    explicit PositionedParser(nlohmann::json& result)
        : nlohmann::detail::json_sax_dom_parser<nlohmann::json>(result, false) {}

    // sax_parse is a template on the handler's type, so this hides the base version without being
    // virtual. Returning false ends the parse.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        failed = true;
        failedAt = position;
        // 406 is the library's id for a number too large to store.
        overflow = error.id == 406;
        return false;
    }

    bool failed = false;
    bool overflow = false;
    std::size_t failedAt = 0;
};

// "line 3, column 14" of the byte at the offset (1-based, columns in bytes).
std::string lineAndColumn(std::string_view bytes, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    // The size bound matters when the input ends too early and the offset lies at or past the end.
    for (std::size_t i = 0; i < offset && i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

nlohmann::json JsonReader::parse(std::string_view bytes, const std::string& fileLabel) {
    nlohmann::json result;
    PositionedParser parser(result);
    const bool parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &parser);
    if (!parsed || parser.failed || parser.is_errored()) {
        // The library counts the byte it stopped on; report that byte.
        const std::size_t at = parser.failedAt > 0 ? parser.failedAt - 1 : 0;
        if (parser.overflow) {
            throw EvalFileError(fileLabel + ": a number at " + lineAndColumn(bytes, at) + " is out of range");
        }
        throw EvalFileError(fileLabel + ": not valid JSON at " + lineAndColumn(bytes, at));
    }
    return result;
}

// Always throws. required, asInt and asUInt64 depend on that, as they have no return after their
// last call to it.
void JsonReader::fail(const std::string& problem) const {
    const std::string where = path_.empty() ? std::string("the top level") : "field \"" + path_ + "\"";
    throw EvalFileError(label_ + ": " + where + " " + problem);
}

JsonReader JsonReader::child(const nlohmann::json& value, const std::string& step) const {
    std::string path = path_;
    // Names are joined with a dot and indexes are not: "cases", then "[2]", then "prefix" gives
    // "cases[2].prefix".
    if (!step.empty() && step.front() != '[' && !path.empty()) path += '.';
    path += step;
    return JsonReader(value, label_, std::move(path));
}

void JsonReader::requireObject() const {
    if (!value_->is_object()) fail("must be an object");
}

std::optional<JsonReader> JsonReader::optional(const std::string& key) const {
    requireObject();
    const auto it = value_->find(key);
    // An explicit null counts as a missing key, and so required rejects it as well.
    if (it == value_->end() || it->is_null()) return std::nullopt;
    return child(*it, key);
}

JsonReader JsonReader::required(const std::string& key) const {
    if (auto member = optional(key)) return *member;
    // There is no member to point at, so a child on the parent's value is made just to put the
    // missing key into the message.
    child(*value_, key).fail("is required");
}

std::string JsonReader::asString() const {
    if (!value_->is_string()) fail("must be a string");
    return value_->get<std::string>();
}

bool JsonReader::asBool() const {
    if (!value_->is_boolean()) fail("must be true or false");
    return value_->get<bool>();
}

std::int64_t JsonReader::asInt() const {
    // The library's is_number_integer is also true for unsigned values, which is how it parses
    // non-negative literals; those go to the range check below.
    if (value_->is_number_integer() && !value_->is_number_unsigned()) return value_->get<std::int64_t>();
    if (value_->is_number_unsigned()) {
        const auto v = value_->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail("is too large");
        return static_cast<std::int64_t>(v);
    }
    if (value_->is_number_float()) {
        const double d = value_->get<double>();
        // Accepts 3.0 but not 3.5. The limit lies just under 2^53, up to which a double holds
        // every whole number exactly.
        if (std::trunc(d) == d && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
        fail("must be a whole number");
    }
    fail("must be an integer");
}

std::uint64_t JsonReader::asUInt64() const {
    if (value_->is_number_unsigned()) return value_->get<std::uint64_t>();
    if (value_->is_number_integer()) {
        // A signed value can still be zero or more if it was not parsed from text, so the sign is
        // tested rather than assumed.
        const auto v = value_->get<std::int64_t>();
        if (v < 0) fail("must not be negative");
        return static_cast<std::uint64_t>(v);
    }
    if (value_->is_number_float()) {
        const double d = value_->get<double>();
        if (std::trunc(d) == d && d >= 0 && d < 9.0e15) return static_cast<std::uint64_t>(d);
        fail("must be a non-negative whole number");
    }
    fail("must be a non-negative integer");
}

double JsonReader::asDouble() const {
    if (!value_->is_number()) fail("must be a number");
    const double value = value_->get<double>();
    if (!std::isfinite(value)) fail("is out of range");
    return value;
}

std::vector<JsonReader> JsonReader::asArray() const {
    if (!value_->is_array()) fail("must be an array");
    std::vector<JsonReader> out;
    out.reserve(value_->size());
    for (std::size_t i = 0; i < value_->size(); ++i) {
        out.push_back(child((*value_)[i], "[" + std::to_string(i) + "]"));
    }
    return out;
}

std::vector<std::pair<std::string, JsonReader>> JsonReader::asMembers() const {
    requireObject();
    std::vector<std::pair<std::string, JsonReader>> out;
    out.reserve(value_->size());
    // The library keeps object members sorted by key, so this is not the order in the file.
    for (auto it = value_->begin(); it != value_->end(); ++it) {
        out.emplace_back(it.key(), child(it.value(), it.key()));
    }
    return out;
}

double requiredDoubleOrNaN(const JsonReader& object, const std::string& key) {
    object.requireObject();
    const auto& raw = object.raw();
    const auto it = raw.find(key);
    // Tests the raw value because optional treats null and missing alike: here null means NaN,
    // while a missing key still fails in required.
    if (it != raw.end() && it->is_null()) return std::numeric_limits<double>::quiet_NaN();
    return object.required(key).asDouble();
}

}  // namespace murvel
