#pragma once

// The few text rules of the core model that the evaluation leans on, gathered
// behind one header so that scoring, slicing and triage call them one way.

#include "EvalKit/Characters.hpp"
#include "MurvelCore/TextContext.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace murvel {

enum class CaretType { shortPrefix, afterNewline, afterSentence, midWord, wordStart };

namespace evaltext {

inline constexpr std::array<CaretType, 5> allCaretTypes{CaretType::shortPrefix, CaretType::afterNewline,
                                                        CaretType::afterSentence, CaretType::midWord,
                                                        CaretType::wordStart};
std::string_view caretTypeName(CaretType type);
std::optional<CaretType> caretTypeNamed(std::string_view name);
// Caret placed before character offset of chars.
CaretType classifyCaret(const Characters& chars, std::size_t offset);
CaretType classifyCaret(std::string_view prefix);

bool isWordCharacter(std::string_view character);
bool caretFollowsFunctionWord(std::string_view textBeforeCursor);

// Number of characters of the leading word chunk of chars[from...] (see the
// core model's word tokenizer): never 0 unless nothing is left.
std::size_t leadingWordChunkLength(const Characters& chars, std::size_t from, bool includeTrailingPunctuation);

}  // namespace evaltext
}  // namespace murvel

#include <cstdint>
#include <string>
#include <vector>

namespace murvel {
struct GenerationConfig {
    int maxTokens = 24;
    float temperature = 0;
    float topP = 1;
    std::optional<float> repetitionPenalty;
    std::optional<std::uint64_t> seed;
    std::vector<std::string> stopStrings;
    friend bool operator==(const GenerationConfig&, const GenerationConfig&) = default;
};
}  // namespace murvel
