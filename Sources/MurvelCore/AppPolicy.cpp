/*
 * Translates the two strategy enums to and from their raw words and builds the JSON form of a
 * policy on top of that. Both directions read the same two tables, so a word that to_json writes
 * is one that from_json accepts.
 */
#include "MurvelCore/AppPolicy.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>

namespace murvel {

namespace {

// Entries must follow the declaration order of the enum, because a strategy is cast to its index
// and back: keystrokeBuffer has the value 1 and so picks the second word.
constexpr std::array<std::string_view, 3> kCaptureRaw = {"accessibility", "keystrokeBuffer", "auto"};
constexpr std::array<std::string_view, 4> kInsertionRaw = {"accessibility", "pasteboard", "synthesizedKeys", "auto"};

template <class Enum, std::size_t N>
std::optional<Enum> parse(const std::array<std::string_view, N>& table, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] == raw) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(AppPolicy::CaptureStrategy strategy) {
    return kCaptureRaw[static_cast<std::size_t>(strategy)];
}

std::string_view rawValue(AppPolicy::InsertionStrategy strategy) {
    return kInsertionRaw[static_cast<std::size_t>(strategy)];
}

std::optional<AppPolicy::CaptureStrategy> captureStrategyFromRawValue(std::string_view raw) {
    return parse<AppPolicy::CaptureStrategy>(kCaptureRaw, raw);
}

std::optional<AppPolicy::InsertionStrategy> insertionStrategyFromRawValue(std::string_view raw) {
    return parse<AppPolicy::InsertionStrategy>(kInsertionRaw, raw);
}

void to_json(nlohmann::json& json, const AppPolicy& policy) {
    json = nlohmann::json{{"enabled", policy.enabled},
                          {"capture", std::string(rawValue(policy.capture))},
                          {"insertion", std::string(rawValue(policy.insertion))}};
}

void from_json(const nlohmann::json& json, AppPolicy& policy) {
    const auto capture = captureStrategyFromRawValue(json.at("capture").get<std::string>());
    const auto insertion = insertionStrategyFromRawValue(json.at("insertion").get<std::string>());
    if (!capture || !insertion) throw nlohmann::json::other_error::create(501, "unknown policy strategy", &json);
    // Assigned in one go after all three values were read, so a missing key, a wrong type or an
    // unknown word throws and leaves policy as it was.
    policy = AppPolicy{json.at("enabled").get<bool>(), *capture, *insertion};
}

}  // namespace murvel
