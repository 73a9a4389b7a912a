/*
 * Converts abstention reasons to and from their text form, builds abstained suggestions, and works
 * out what is left of a ghost after typing. One name table serves both directions of the
 * conversion, and the JSON functions go through it.
 */
#include "MurvelCore/Suggestion.hpp"

#include "MurvelBase/Unicode.hpp"
#include "MurvelCore/WordTokenizer.hpp"

#include <nlohmann/json.hpp>

namespace murvel {

namespace {

// Indexed by the numeric value of the enum, so the order must match the declaration of Abstention.
constexpr std::array<std::string_view, 7> kAbstentionRawValues = {
    "low-confidence",     "low-margin",          "suspected-typo", "unconstrained-position",
    "low-value-position", "unpredictable-token", "scaffold-echo",
};

}  // namespace

std::string_view rawValue(Suggestion::Abstention reason) {
    return kAbstentionRawValues[static_cast<std::size_t>(reason)];
}

std::optional<Suggestion::Abstention> abstentionFromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < kAbstentionRawValues.size(); ++i) {
        if (kAbstentionRawValues[i] == raw) return static_cast<Suggestion::Abstention>(i);
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, Suggestion::Abstention reason) {
    json = std::string(rawValue(reason));
}

// An unknown name throws before the assignment, so `reason` keeps its old value.
void from_json(const nlohmann::json& json, Suggestion::Abstention& reason) {
    const auto parsed = abstentionFromRawValue(json.get<std::string>());
    if (!parsed) throw nlohmann::json::other_error::create(501, "unknown abstention reason", &json);
    reason = *parsed;
}

Suggestion Suggestion::abstained(std::string source, Abstention reason, std::optional<std::int64_t> tokensDecoded) {
    return Suggestion{Uuid::random(), std::string(), std::move(source), reason, tokensDecoded};
}

std::string_view Suggestion::nextWordChunk() const {
    return WordTokenizer::leadingWordChunk(text, true);
}

// With the ghost "hello world", typing "hel" leaves "lo world" and typing "hex" gives nothing.
// Empty input gives an unchanged copy.
std::optional<Suggestion> Suggestion::advanced(std::string_view typed) const {
    std::size_t cut = 0;
    if (!typed.empty()) {
        // Fast path: a byte prefix that ends on a character boundary of the ghost.
        if (std::string_view(text).starts_with(typed)) {
            cut = typed.size();
            if (cut < text.size()) {
                Unicode::GraphemeCursor cursor(text);
                // A typed "e" is a byte prefix of "e" plus a combining accent but ends inside that
                // character. The boundary after its last byte then differs from `cut`, and npos
                // hands the decision to the slow path.
                if (cursor.following(cut - 1) != cut) cut = std::string_view::npos;
            }
        } else {
            cut = std::string_view::npos;
        }
        if (cut == std::string_view::npos) {
            // Compare character by character, allowing canonically equal spellings.
            Unicode::GraphemeCursor ghost(text);
            Unicode::GraphemeCursor input(typed);
            std::size_t ghostAt = 0;
            std::size_t typedAt = 0;
            while (typedAt < typed.size()) {
                if (ghostAt >= text.size()) return std::nullopt;
                const std::string_view typedCharacter = input.clusterAt(typedAt);
                const std::string_view ghostCharacter = ghost.clusterAt(ghostAt);
                if (!Unicode::canonicallyEqual(typedCharacter, ghostCharacter)) return std::nullopt;
                typedAt += typedCharacter.size();
                ghostAt += ghostCharacter.size();
            }
            // The cut counts ghost bytes, not typed bytes: a precomposed é takes two bytes, its
            // decomposed spelling three.
            cut = ghostAt;
        }
    }
    // Copying the whole object keeps the id and source, so the remainder still belongs to the same
    // ghost.
    Suggestion rest = *this;
    rest.text = text.substr(cut);
    return rest;
}

}  // namespace murvel
