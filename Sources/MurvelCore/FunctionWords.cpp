#include "MurvelCore/FunctionWords.hpp"

#include "MurvelCore/CompletionPromptText.hpp"
#include "MurvelCore/WordTokenizer.hpp"

namespace murvel::FunctionWords {

const std::unordered_set<std::string>& set() {
    static const std::unordered_set<std::string> words = {
        "the",  "a",     "an",   "of",   "to",   "for",   "and",  "or",    "but",  "in",    "on",
        "at",   "by",    "with", "from", "into", "about", "as",   "that",  "this", "these", "those",
        "is",   "are",   "was",  "were", "be",   "been",  "will", "would", "can",  "could", "should",
        "have", "has",   "had",  "do",   "does", "did",   "not",  "we",    "i",    "you",   "it",
        "they", "there", "if",   "than", "then", "so",    "up",   "out",   "over"};
    return words;
}

bool caretFollows(std::string_view textBeforeCursor) {
    using namespace PromptText;
    if (textBeforeCursor.empty()) return false;
    char32_t last = lastCharacterScalar(textBeforeCursor);
    if (isWordCharacter(last)) return false;
    // A caret at the start of a new line follows the line break, not the word;
    // a CR LF ending is the same line break as a lone LF.
    if (textBeforeCursor.ends_with('\n')) return false;
    return set().contains(toLower(WordTokenizer::lastWord(textBeforeCursor)));
}

}  // namespace murvel::FunctionWords
