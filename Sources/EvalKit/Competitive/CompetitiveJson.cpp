/*
 * Gives the competitive readers a view of JSON objects by field name, whichever key style the file
 * uses. An Object converts its keys once, when built; the typed getters then go through required
 * or optional, so absence and null are handled in one place and failures carry the path of the
 * value. The free functions parse whole files, read the schema number, and check dates and hashes
 * in plain text.
 */
#include "EvalKit/Competitive/CompetitiveJson.hpp"

#include "EvalKit/EvalError.hpp"
#include "EvalKit/FileIO.hpp"
#include "EvalKit/RunArtifact.hpp"

namespace murvel::competitivejson {

namespace {

// Works on ASCII letters alone and ignores the locale, so the bytes of a UTF-8 character in a key
// pass unchanged.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char upperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The snake_case key a field is written under, for messages about a missing key.
std::string snakeKey(std::string_view field) {
    std::string key;
    for (char c : field) {
        if (c >= 'A' && c <= 'Z') {
            key += '_';
            key += lowerAscii(c);
        } else {
            key += c;
        }
    }
    return key;
}

}  // namespace

// Outer underscores are set aside, the core is split and the pieces are joined. For "__a_b__",
// first is 2 and last is 4, the core "a_b" becomes "aB", and the outer pairs are put back. A key
// of underscores alone has no core and is returned as it is.
std::string fieldName(std::string_view key) {
    const std::size_t first = key.find_first_not_of('_');
    if (first == std::string_view::npos) return std::string(key);
    const std::size_t last = key.find_last_not_of('_');
    const std::string_view core = key.substr(first, last - first + 1);
    if (core.find('_') == std::string_view::npos) return std::string(key);
    std::string joined;
    bool firstPiece = true;
    std::size_t start = 0;
    while (start <= core.size()) {
        const std::size_t end = std::min(core.find('_', start), core.size());
        const std::string_view piece = core.substr(start, end - start);
        // Doubled underscores give empty pieces, which are skipped: "session__id" also becomes
        // "sessionId".
        if (!piece.empty()) {
            for (std::size_t i = 0; i < piece.size(); ++i) {
                // The rest of each piece is lowered, so "session_ID" becomes "sessionId", whereas
                // "sessionID" has no underscore and never reaches this loop.
                joined += (!firstPiece && i == 0) ? upperAscii(piece[i]) : lowerAscii(piece[i]);
            }
            firstPiece = false;
        }
        start = end + 1;
    }
    return std::string(key.substr(0, first)) + joined + std::string(key.substr(last + 1));
}

Object::Object(const JsonReader& object) : object_(object) {
    // emplace keeps the entry already there. "sessionId" sorts before "session_id", as 'I' is 0x49
    // and '_' is 0x5F, so it wins, even when its value is null and the other's is not.
    for (auto& [key, value] : object.asMembers()) fields_.emplace(fieldName(key), value);
}

std::optional<JsonReader> Object::optional(std::string_view field) const {
    const auto found = fields_.find(std::string(field));
    if (found == fields_.end() || found->second.isNull()) return std::nullopt;
    return found->second;
}

JsonReader Object::required(std::string_view field) const {
    if (auto value = optional(field)) return *value;
    const std::string key = snakeKey(field);
    // There is no value to blame, so a reader is made on the enclosing object with the missing key
    // added to its path. Inside "context" the message names "context.some_key"; at the top level
    // the key stands alone.
    JsonReader(object_.raw(), object_.label(), object_.path().empty() ? key : object_.path() + "." + key)
        .fail("is required");
}

std::string Object::string(std::string_view field) const {
    return required(field).asString();
}

bool Object::boolean(std::string_view field) const {
    return required(field).asBool();
}

std::int64_t Object::integer(std::string_view field) const {
    return required(field).asInt();
}

std::optional<std::string> Object::optionalString(std::string_view field) const {
    if (auto value = optional(field)) return value->asString();
    return std::nullopt;
}

std::vector<std::string> Object::strings(std::string_view field) const {
    std::vector<std::string> out;
    for (const JsonReader& item : required(field).asArray()) out.push_back(item.asString());
    return out;
}

// An entry whose value is not a string fails the whole map.
std::map<std::string, std::string> Object::stringMap(std::string_view field) const {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : required(field).asMembers()) out.emplace(key, value.asString());
    return out;
}

std::chrono::sys_seconds Object::date(std::string_view field) const {
    const JsonReader value = required(field);
    const auto date = parseInternetDate(value.asString());
    if (!date) value.fail("must be a date to the second with a time zone, like 2024-05-01T09:30:00Z");
    return *date;
}

nlohmann::json parseFile(const std::string& path, std::string_view what) {
    return JsonReader::parse(readWholeFile(path, what), std::string(what) + " " + path);
}

// Needs only this one field to be readable, so a document of an unknown schema can still be
// identified.
std::int64_t probeSchemaVersion(const nlohmann::json& document, const std::string& label) {
    const JsonReader top(document, label);
    return Object(top).integer("schemaVersion");
}

std::optional<std::chrono::sys_seconds> parseInternetDate(std::string_view text) {
    // 19 characters of date and time plus at least one of zone. A fraction lands in the zone part:
    // ".5Z" is neither "Z" nor six characters long, and is refused.
    if (text.size() < 20) return std::nullopt;
    const std::string_view zone = text.substr(19);
    std::chrono::minutes offset{0};
    if (zone != "Z") {
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
        for (std::size_t i : {1u, 2u, 4u, 5u}) {
            if (zone[i] < '0' || zone[i] > '9') return std::nullopt;
        }
        const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
        const int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
        if (hours > 23 || minutes > 59) return std::nullopt;
        // Kept as a signed offset from UTC and subtracted at the end: 11:30 at +02:00 gives 120
        // minutes and 09:30 UTC, while 09:30 at -05:30 gives -330 and 15:00 UTC.
        offset = std::chrono::minutes(hours * 60 + minutes) * (zone[0] == '-' ? -1 : 1);
    }
    // The date and time in the form the run files use, then the offset taken off.
    const auto local = parseIsoDate(std::string(text.substr(0, 19)) + "Z");
    if (!local) return std::nullopt;
    return *local - offset;
}

// Checks the form only; letter case is neither changed nor reported.
bool isSha256Text(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !letter) return false;
    }
    return true;
}

}  // namespace murvel::competitivejson
