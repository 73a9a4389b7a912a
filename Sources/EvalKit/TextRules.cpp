/*
 * Forwards caret and word questions to the core rules, turning the byte length of a word chunk
 * into a character count.
 */
#include "EvalKit/TextRules.hpp"

#include "MurvelCore/WordTokenizer.hpp"

namespace murvel::evaltext {

CaretType classifyCaret(std::string_view prefix) {
    return CaretTypes::classify(prefix);
}

bool isWordCharacter(std::string_view character) {
    return WordTokenizer::isWordCharacter(character);
}

std::size_t leadingWordChunkLength(const Characters& chars, std::size_t from, bool includeTrailingPunctuation) {
    if (from >= chars.count()) return 0;
    const std::string_view chunk = WordTokenizer::leadingWordChunk(chars.suffixFrom(from), includeTrailingPunctuation);
    // Chunk size is in bytes, so its end is found as a byte offset first.
    return chars.charactersBefore(chars.byteOffset(from) + chunk.size()) - from;
}

}  // namespace murvel::evaltext
