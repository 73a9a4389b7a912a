/*
 * Sorts a caret into one of five types from the text before it alone, and answers small word
 * questions about that text. Positions are counted in characters of a Characters sequence, not
 * bytes; the string overloads build that sequence first and then work the same way. What counts as
 * a word character is left to WordTokenizer, so the rules here agree with it. No state is kept
 * between calls.
 */
#include "EvalKit/CoreText.hpp"

#include "MurvelCore/Unicode.hpp"
#include "MurvelCore/WordTokenizer.hpp"

#include <algorithm>
#include <string>

namespace murvel::evaltext {

std::string_view caretTypeName(CaretType type) {
    switch (type) {
    case CaretType::shortPrefix: return "shortPrefix";
    case CaretType::afterNewline: return "afterNewline";
    case CaretType::afterSentence: return "afterSentence";
    case CaretType::midWord: return "midWord";
    case CaretType::wordStart: return "wordStart";
    }
    return "wordStart";
}

// Inverse of caretTypeName by exact, case-sensitive match; a type left out of allCaretTypes would
// never be found.
std::optional<CaretType> caretTypeNamed(std::string_view name) {
    for (const CaretType type : allCaretTypes) {
        if (caretTypeName(type) == name) return type;
    }
    return std::nullopt;
}

bool isWordCharacter(std::string_view character) { return WordTokenizer::isWordCharacter(character); }

CaretType classifyCaret(const Characters& chars, std::size_t offset) {
    offset = std::min(offset, chars.count());
    std::size_t from = 0;
    std::size_t to = offset;
    while (from < to && Unicode::isWhitespace(chars[from])) ++from;
    while (to > from && Unicode::isWhitespace(chars[to - 1])) --to;
    // Inner spaces count: "Dear Anna, " trims to 10 characters and is still short. Passing this
    // test also means offset is at least 11, so chars[offset - 1] below exists.
    if (to - from <= 10) return CaretType::shortPrefix;
    std::size_t k = offset;
    while (k > 0 && (chars[k - 1] == " " || chars[k - 1] == "\t")) --k;
    // Tested before the sentence rule, so an indented line after "Done." counts as afterNewline.
    if (k > 0 && Unicode::isLineBreak(chars[k - 1])) return CaretType::afterNewline;
    const std::string_view before = chars[offset - 1];
    // Needs a space right before the caret: "Done.  " qualifies, while a caret touching the full
    // stop falls through to wordStart.
    if (before == " " && k > 0 && (chars[k - 1] == "." || chars[k - 1] == "?" || chars[k - 1] == "!")) {
        return CaretType::afterSentence;
    }
    if (isWordCharacter(before)) return CaretType::midWord;
    return CaretType::wordStart;
}

CaretType classifyCaret(std::string_view prefix) {
    const Characters chars{std::string(prefix)};
    return classifyCaret(chars, chars.count());
}

bool caretFollowsFunctionWord(std::string_view textBeforeCursor) {
    static constexpr std::array<std::string_view, 53> words{
        "the",  "a",     "an",    "of",   "to",    "for",   "and",   "or",    "but",   "in",     "on",
        "at",   "by",    "with",  "from", "into",  "about", "as",    "that",  "this",  "these",  "those",
        "is",   "are",   "was",   "were", "be",    "been",  "will",  "would", "can",   "could",  "should",
        "have", "has",   "had",   "do",   "does",  "did",   "not",   "we",    "i",     "you",    "it",
        "they", "there", "if",    "than", "then",  "so",    "up",    "out",   "over"};
    const Characters chars{std::string(textBeforeCursor)};
    const std::size_t n = chars.count();
    if (n == 0) return false;
    if (isWordCharacter(chars[n - 1]) || chars[n - 1] == "\n") return false;
    // Skips punctuation as well as spaces, so "because of (" still finds "of".
    std::size_t end = n;
    while (end > 0 && !isWordCharacter(chars[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && isWordCharacter(chars[start - 1])) --start;
    if (start == end) return false;
    const std::string word = Unicode::lowercased(chars.range(start, end));
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::size_t leadingWordChunkLength(const Characters& chars, std::size_t from, bool includeTrailingPunctuation) {
    if (from >= chars.count()) return 0;
    const std::string_view rest = chars.suffixFrom(from);
    const std::string_view chunk = WordTokenizer::leadingWordChunk(rest, includeTrailingPunctuation);
    // The chunk's size is in bytes, so its end is mapped back to a character index: a two-byte
    // letter adds one, not two.
    return chars.charactersBefore(chars.byteOffset(from) + chunk.size()) - from;
}

}  // namespace murvel::evaltext
