/*
 * Carries the logic behind the generation records: the config's presets and JSON form, the
 * early-stop test, the text a request continues and the figures derived from an output. to_json()
 * and from_json() both refuse non-finite floats, and what one writes the other restores, apart
 * from the settle rule. Settle::isSettled() takes the raw text decoded so far, cleans it itself
 * and consults mayBeMidMarker() before it relies on a length. The margin functions share
 * leadingMarginOf(), so they treat empty lists and NaN alike.
 */
#include "MurvelCore/GenerationContract.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "MurvelCore/CompletionPromptClean.hpp"
#include "MurvelCore/CompletionPromptText.hpp"

namespace murvel {
namespace {

constexpr float autocompleteRepetitionPenalty = 1.1f;

// Writes a float by its shortest decimal form, so that 1.1f reads "1.1"
// rather than 1.100000023841858 and reads back as the same float.
nlohmann::json floatJson(float value, const char* key) {
    // Written as null it could never be read back: refuse before anything is written.
    if (!std::isfinite(value))
        throw nlohmann::json::type_error::create(302, "\"" + std::string(key) + "\" must be a finite number", nullptr);
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return static_cast<double>(value);
    // to_chars writes no terminating zero, which strtod needs, so the digits are copied into a
    // string first.
    return std::strtod(std::string(buffer, end).c_str(), nullptr);
}

[[noreturn]] void typeError(const nlohmann::json& json, const std::string& key, const char* expected) {
    throw nlohmann::json::type_error::create(302, "\"" + key + "\" must be " + expected, &json);
}

const nlohmann::json& required(const nlohmann::json& json, const std::string& key) {
    auto it = json.find(key);
    if (it == json.end()) throw nlohmann::json::out_of_range::create(403, "key \"" + key + "\" not found", &json);
    return *it;
}

std::int64_t readInteger(const nlohmann::json& value, const std::string& key) {
    if (value.is_number_integer()) {
        // An unsigned value above INT64_MAX would come out of the signed read below as a negative
        // number.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            typeError(value, key, "a 64-bit integer");
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // A whole number written as a float is accepted: 24.0 gives 24, while 24.5 is refused. The
        // bound stays just under 2^63, about 9.22e18, past which the cast is undefined; it also
        // stops infinity, and NaN already fails the first comparison.
        if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    typeError(value, key, "an integer");
}

// A value beyond float's range would turn into infinity (converting it is undefined, too), and a
// non-finite sampling parameter poisons every probability: such values are refused.
float readFloat(const nlohmann::json& value, const std::string& key) {
    if (!value.is_number()) typeError(value, key, "a number");
    const double d = value.get<double>();
    // Below the midpoint between the largest float and 2^128 a value rounds to a finite float
    // (the shortest form of the largest float, 3.4028235e38, lies just above that float).
    constexpr double floatRoundingLimit = 0x1.ffffffp127;
    if (!std::isfinite(d) || std::fabs(d) >= floatRoundingLimit) typeError(value, key, "a finite number");
    return static_cast<float>(d);
}

}  // namespace

const std::vector<std::string>& GenerationConfig::boundaryStopStrings() {
    static const std::vector<std::string> strings = StopMarkers::chatML().boundaryStopStrings();
    return strings;
}

GenerationConfig GenerationConfig::autocomplete() {
    return GenerationConfig{20, 0, 1, autocompleteRepetitionPenalty, std::nullopt, boundaryStopStrings()};
}

GenerationConfig GenerationConfig::autocomplete(const StopMarkers& markers) {
    return GenerationConfig{20, 0, 1, autocompleteRepetitionPenalty, std::nullopt, markers.boundaryStopStrings()};
}

GenerationConfig GenerationConfig::greedy() {
    return GenerationConfig{24, 0, 1, std::nullopt, std::nullopt, {}};
}

void to_json(nlohmann::json& json, const GenerationConfig& config) {
    // Built aside and moved in at the end: when a value is refused, the JSON
    // library cannot free an object its constructor left half made.
    nlohmann::json out = nlohmann::json::object();
    out["maxTokens"] = config.maxTokens;
    out["temperature"] = floatJson(config.temperature, "temperature");
    out["topP"] = floatJson(config.topP, "topP");
    // Absent optionals are left out rather than written as null; from_json() takes a missing key
    // and a null alike.
    if (config.repetitionPenalty) out["repetitionPenalty"] = floatJson(*config.repetitionPenalty, "repetitionPenalty");
    if (config.seed) out["seed"] = *config.seed;
    out["stopStrings"] = config.stopStrings;
    json = std::move(out);
}

void from_json(const nlohmann::json& json, GenerationConfig& config) {
    if (!json.is_object())
        throw nlohmann::json::type_error::create(302, "a generation config must be an object", &json);
    // Filled aside so that a throw halfway leaves the caller's config as it was. On success the
    // whole config is replaced, so a key that is absent gives the default, not the old value, and
    // an earlier settle rule is cleared.
    GenerationConfig out;
    out.maxTokens = readInteger(required(json, "maxTokens"), "maxTokens");
    out.temperature = readFloat(required(json, "temperature"), "temperature");
    out.topP = readFloat(required(json, "topP"), "topP");
    if (auto it = json.find("repetitionPenalty"); it != json.end() && !it->is_null())
        out.repetitionPenalty = readFloat(*it, "repetitionPenalty");
    if (auto it = json.find("seed"); it != json.end() && !it->is_null()) {
        // Tested directly instead of through readInteger(), which would refuse the upper half of
        // the unsigned range; -1 and 7.0 are refused here.
        if (!it->is_number_unsigned()) typeError(*it, "seed", "an unsigned integer");
        out.seed = it->get<std::uint64_t>();
    }
    if (auto it = json.find("stopStrings"); it != json.end() && !it->is_null()) {
        if (!it->is_array()) typeError(*it, "stopStrings", "a list of strings");
        for (const auto& entry : *it) {
            if (!entry.is_string()) typeError(entry, "stopStrings", "a list of strings");
            out.stopStrings.push_back(entry.get<std::string>());
        }
    }
    config = std::move(out);
}

bool allowsLeadingNewline(const GenerationConfig& config) {
    return config.settle && config.settle->policy.stripLeadingNewlines;
}

// Tries each proper beginning of each marker as the end of the text. With the marker "<end>", the
// text "ok<e" matches at two characters, while "ok<end>" does not, as the marker is then complete.
// The match must also start on a character boundary, so that bytes inside a combined character
// don't count.
bool GenerationConfig::Settle::mayBeMidMarker(std::string_view text) const {
    for (const std::string& marker : endMarkers) {
        if (marker.empty()) continue;
        PromptText::Characters markerChars(marker);
        // Empty markers were skipped, so size() is at least one and the subtraction cannot wrap.
        std::size_t k = std::min(PromptText::characterCount(text), markerChars.size() - 1);
        for (std::size_t j = 1; j <= k; ++j) {
            std::string_view head = markerChars.prefix(j);
            if (text.ends_with(head) && PromptText::isBoundary(text, text.size() - head.size())) return true;
        }
    }
    return false;
}

// Runs the cheap tests first: without a cap, or with a possible half marker at the end, it answers
// false before any cleaning. False only means that generation goes on.
bool GenerationConfig::Settle::isSettled(std::string_view text,
                                         const std::function<std::optional<float>()>& leadingMargin) const {
    std::optional<std::int64_t> smallerCap;
    for (const auto& cap : {policy.cautiousMaxChars, policy.maxChars})
        if (cap) smallerCap = smallerCap ? std::min(*smallerCap, *cap) : *cap;
    if (!smallerCap) return false;
    // The tail may be the start of a marker rather than text to keep, so the length cannot be
    // judged yet.
    if (mayBeMidMarker(text)) return false;

    // Both caps are lifted so that n measures the full cleaned text, not one already cut to a cap.
    CompletionPrompt::CleanPolicy uncapped = policy;
    uncapped.maxChars.reset();
    uncapped.cautiousMaxChars.reset();
    std::string cleaned = CompletionPrompt::clean(text, textBeforeCursor, uncapped, endMarkers, std::nullopt);
    auto n = static_cast<std::int64_t>(PromptText::characterCount(cleaned));
    if (n <= *smallerCap) return false;

    // The margin decides which cap holds. With caps of 20 and 60, a cleaned length of 30 passes
    // the test above, but settles only if the margin selects 20; if it selects 60, generation
    // continues.
    std::optional<float> margin = leadingMargin ? leadingMargin() : std::nullopt;
    std::optional<std::int64_t> cap = policy.maxCharsFor(margin);
    return !cap || n > *cap;
}

// The kind is the variant's index, so the enumerators must stay in the order of the payload's
// alternatives; otherwise a case would dereference a null pointer. The reference points into the
// request and is valid only while that lives.
const std::string& GenerationRequest::continuedText() const {
    switch (kind()) {
        case Kind::prompt:
            return *promptText();
        case Kind::parts:
            return promptParts()->prefix;
        case Kind::assembled:
            return assembledPrompt()->continuedText;
    }
    return *promptText();
}

// Gives 0 when no time was recorded, which avoids a division by zero.
double GenerationOutput::tokensPerSecond() const {
    return generateTime > 0 ? static_cast<double>(tokenCount) / generateTime : 0;
}

std::optional<float> GenerationOutput::averageLogprob() const {
    if (tokenLogprobs.empty()) return std::nullopt;
    float sum = 0;
    for (float value : tokenLogprobs) sum += value;
    return sum / static_cast<float>(tokenLogprobs.size());
}

// For margins 2.0, 0.5 and 0.1, two tokens give 0.5, zero or negative counts are raised to one and
// give 2.0, and nine are lowered to three and give 0.1. An empty list gives nothing.
std::optional<float> leadingMarginOf(const std::vector<float>& margins, std::int64_t tokens) {
    if (margins.empty()) return std::nullopt;
    std::size_t n = tokens < 1 ? 1 : static_cast<std::size_t>(tokens);
    n = std::min(n, margins.size());
    float smallest = margins[0];
    for (std::size_t i = 0; i < n; ++i) {
        // std::min keeps its first argument when the second is NaN, so without this return a later
        // NaN would vanish. One beyond the first n entries is not looked at.
        if (std::isnan(margins[i])) return margins[i];
        smallest = std::min(smallest, margins[i]);
    }
    return smallest;
}

std::optional<float> GenerationOutput::minMargin() const {
    return leadingMarginOf(tokenMargins, static_cast<std::int64_t>(tokenMargins.size()));
}

std::optional<float> GenerationOutput::leadingMargin(std::int64_t tokens) const {
    return leadingMarginOf(tokenMargins, tokens);
}

}  // namespace murvel
