/*
 * Answers from two fixed tables: a word under the cursor is completed from the word list, and
 * otherwise a phrase may follow a space. The constructor sorts the words once, so the lookup can
 * stop at its first match and still give the longest. Nothing changes after construction, and a
 * selection means no suggestion.
 */
#include "PredictionEngine/DictionaryPredictor.hpp"

#include "MurvelBase/Unicode.hpp"
#include "MurvelCore/WordTokenizer.hpp"

#include <algorithm>
#include <numeric>

namespace murvel {

DictionaryPredictor::DictionaryPredictor(std::vector<std::string> words, std::map<std::string, std::string> phrases)
    : phrases_(std::move(phrases)) {
    // Indices are sorted instead of the words, so each length is counted once and stays paired
    // with its word. Lengths 7, 9, 7 give the order 1, 0, 2.
    std::vector<std::size_t> lengths;
    for (const auto& word : words) lengths.push_back(Unicode::characterCount(word));
    std::vector<std::size_t> order(words.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
    for (std::size_t index : order) {
        // Each index occurs once in the order, so no word is moved from twice.
        words_.push_back(std::move(words[index]));
        wordLengths_.push_back(lengths[index]);
    }
}

// Entries must be lower case: the lookup lowers the typed text but not the list, so a capitalised
// entry would not match.
const std::vector<std::string>& DictionaryPredictor::defaultWords() {
    static const std::vector<std::string> words = {
        "because",    "before",    "between",      "however",   "important",   "information", "interesting",
        "necessary",  "obviously", "particularly", "probably",  "programming", "question",    "reference",
        "something",  "sometimes", "suggestion",   "together",  "tomorrow",    "understand",  "available",
        "completion", "keyboard",  "language",     "afternoon", "definitely",
    };
    return words;
}

// Keys are single lower-case words, and values start without a space because the user has already
// typed it.
const std::map<std::string, std::string>& DictionaryPredictor::defaultPhrases() {
    static const std::map<std::string, std::string> phrases = {
        {"thank", "you so much"},  {"thanks", "for reaching out"},
        {"please", "let me know"}, {"looking", "forward to hearing from you"},
        {"best", "regards"},
    };
    return phrases;
}

std::optional<Suggestion> DictionaryPredictor::completeContext(const TextContext& context,
                                                               const CancellationToken&) const {
    if (context.hasSelection()) return std::nullopt;
    const std::string& before = context.textBeforeCursor;
    std::string_view typed = WordTokenizer::trailingWord(before);
    if (!typed.empty()) {
        std::string lowered = Unicode::lowercased(typed);
        std::size_t typedLength = Unicode::characterCount(lowered);
        for (std::size_t i = 0; i < words_.size(); ++i) {
            // Strictly longer, so a word typed to its end gets no empty suggestion. "some" fits
            // "something" and "sometimes", both of 9 characters; the first in the list wins and
            // "thing" is returned.
            if (wordLengths_[i] > typedLength && words_[i].starts_with(lowered)) {
                // Only the remainder is returned, so the typed capitals stay: "Some" also gets
                // "thing".
                std::string rest(Unicode::dropFirst(words_[i], typedLength));
                return Suggestion{Uuid::random(), std::move(rest), "dictionary.word", std::nullopt, std::nullopt};
            }
        }
        // An unknown word ends here; phrases are for a finished word only.
        return std::nullopt;
    }
    if (!before.empty() && before.back() == ' ') {
        std::string last = Unicode::lowercased(WordTokenizer::lastWord(before));
        // "Thank " is lowered to "thank" and gives "you so much". An empty last word is refused
        // even if the table had an empty key.
        if (auto phrase = phrases_.find(last); !last.empty() && phrase != phrases_.end()) {
            return Suggestion{Uuid::random(), phrase->second, "dictionary.phrase", std::nullopt, std::nullopt};
        }
    }
    return std::nullopt;
}

}  // namespace murvel
