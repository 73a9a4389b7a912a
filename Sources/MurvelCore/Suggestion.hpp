#pragma once

// A predictor's answer: text to show after the caret, or the reason it was
// withheld.

#include "MurvelBase/Uuid.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murvel {

struct Suggestion {
    enum class Abstention {
        lowConfidence,
        lowMargin,
        suspectedTypo,
        unconstrainedPosition,
        lowValuePosition,
        unpredictableToken,
        scaffoldEcho,
    };
    static constexpr std::array<Abstention, 7> allAbstentions = {
        Abstention::lowConfidence,         Abstention::lowMargin,        Abstention::suspectedTypo,
        Abstention::unconstrainedPosition, Abstention::lowValuePosition, Abstention::unpredictableToken,
        Abstention::scaffoldEcho,
    };

    Uuid id;
    std::string text;    // empty for an abstention
    std::string source;  // "mlx", "dictionary.word", "dictionary.phrase"
    std::optional<Abstention> abstention;
    std::optional<std::int64_t> tokensDecoded;

    static Suggestion abstained(std::string source, Abstention reason,
                                std::optional<std::int64_t> tokensDecoded = std::nullopt);

    bool isEmpty() const { return text.empty(); }
    bool isAbstained() const { return abstention.has_value(); }
    // What one partial accept inserts: a view into `text`.
    std::string_view nextWordChunk() const;
    // The ghost that remains once the user has typed `typed`, when the ghost
    // begins with it; nothing otherwise.
    std::optional<Suggestion> advanced(std::string_view typed) const;

    // The token count is diagnostic only and takes no part in identity.
    friend bool operator==(const Suggestion& a, const Suggestion& b) {
        return a.id == b.id && a.text == b.text && a.source == b.source && a.abstention == b.abstention;
    }
};

std::string_view rawValue(Suggestion::Abstention reason);  // kebab-case, e.g. "low-confidence"
std::optional<Suggestion::Abstention> abstentionFromRawValue(std::string_view raw);
void to_json(nlohmann::json& json, Suggestion::Abstention reason);
void from_json(const nlohmann::json& json, Suggestion::Abstention& reason);

}  // namespace murvel
