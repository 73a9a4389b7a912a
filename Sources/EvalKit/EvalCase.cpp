/*
 * Labels evaluation cases and converts them for the code that runs and scores them. Difficulty
 * depends on the prefix and gold alone: classifyDifficulty tries its rules in a fixed order, so
 * text that is both copyable and formulaic counts as copyable. The name functions turn enum values
 * into text, and their inverses give an empty optional for an unknown spelling. EvalCase yields
 * its own accepted answers and the context a predictor reads, while SlicingSpec resolves the quota
 * of a caret type for one document.
 */
#include "EvalKit/EvalCase.hpp"

#include "MurvelCore/FunctionWords.hpp"
#include "MurvelBase/Unicode.hpp"

namespace murvel {

std::string_view splitName(Split split) {
    return split == Split::dev ? "dev" : "test";
}

std::optional<Split> splitNamed(std::string_view name) {
    if (name == "dev") return Split::dev;
    if (name == "test") return Split::test;
    return std::nullopt;
}

std::string_view difficultyName(Difficulty difficulty) {
    switch (difficulty) {
        case Difficulty::copyable:
            return "copyable";
        case Difficulty::formulaic:
            return "formulaic";
        case Difficulty::afterFunctionWord:
            return "afterFunctionWord";
        case Difficulty::open:
            return "open";
    }
    return "open";
}

// Scans allDifficulties and compares with difficultyName, so a new value is found here only once
// both know it. The match is exact, including case.
std::optional<Difficulty> difficultyNamed(std::string_view name) {
    for (const Difficulty d : allDifficulties) {
        if (difficultyName(d) == name) return d;
    }
    return std::nullopt;
}

const std::array<std::string_view, 26>& formulaicPhrases() {
    static constexpr std::array<std::string_view, 26> phrases{
        "thanks so much for", "thank you for", "looking forward to", "i wanted to",
        "let me know",        "please let me", "i'll follow up",     "as discussed",
        "in order to",        "sorry for the", "just wanted to",     "get back to",
        "reach out to",       "on track for",  "a couple of",        "the rest of",
        "one of the",         "as soon as",    "at the end of",      "make sure",
        "we need to",         "we should",     "happy to",           "apologies for the",
        "a lot of",           "i don't"};
    return phrases;
}

bool isFormulaic(std::string_view prefix) {
    const Characters chars{Unicode::lowercased(prefix)};
    std::size_t end = chars.count();
    while (end > 0 && Unicode::isWhitespace(chars[end - 1])) --end;
    // Trailing whitespace is gone and the text is lower case by now, so "Thank You For  " ends as
    // "thank you for" and matches. A prefix of nothing but whitespace becomes empty, which is
    // shorter than every phrase.
    const std::string_view trimmed = chars.prefix(end);
    for (const std::string_view phrase : formulaicPhrases()) {
        if (trimmed.size() >= phrase.size() && trimmed.substr(trimmed.size() - phrase.size()) == phrase) return true;
    }
    return false;
}

bool isCopyable(std::string_view prefix, std::string_view gold) {
    const Characters goldChars{std::string(gold)};
    std::size_t start = 0;
    while (start < goldChars.count() && !evaltext::isWordCharacter(goldChars[start])) ++start;
    std::size_t end = start;
    while (end < goldChars.count() && evaltext::isWordCharacter(goldChars[end])) ++end;
    const std::size_t wordLength = end - start;
    // An empty gold has word length 0 and leaves here, as does a gold whose first word is short,
    // such as "to".
    if (wordLength < 3) return false;
    const Characters prefixChars{std::string(prefix)};
    const std::size_t tailStart = prefixChars.count() > 500 ? prefixChars.count() - 500 : 0;
    const std::size_t tailLength = prefixChars.count() - tailStart;
    // The last k characters before the caret are left out of the search. With the 16-character
    // prefix "the budget. The " and the gold "budget is", k is 6, the probe is the first 10
    // characters, "the budget", and the word is found. When the tail is no longer than the word,
    // the probe is empty and nothing matches.
    const std::size_t k = std::min(tailLength, wordLength);
    const std::string probe = Unicode::lowercased(prefixChars.range(tailStart, prefixChars.count() - k));
    const std::string word = Unicode::lowercased(goldChars.range(start, end));
    return probe.find(word) != std::string::npos;
}

bool endsInFunctionWord(std::string_view prefix) {
    return FunctionWords::caretFollows(prefix);
}

Difficulty classifyDifficulty(std::string_view prefix, std::string_view gold) {
    if (isCopyable(prefix, gold)) return Difficulty::copyable;
    if (isFormulaic(prefix)) return Difficulty::formulaic;
    if (endsInFunctionWord(prefix)) return Difficulty::afterFunctionWord;
    return Difficulty::open;
}

std::vector<std::string> EvalCase::golds() const {
    if (expectNone) return {};
    std::vector<std::string> out;
    out.reserve(alternates.size() + 1);
    out.push_back(gold);
    out.insert(out.end(), alternates.begin(), alternates.end());
    return out;
}

TextContext EvalCase::textContext() const {
    TextContext t;
    t.textBeforeCursor = prefix;
    t.textAfterCursor = textAfterCursor;
    t.selectedText = context.selectedText.value_or("");
    t.appBundleID = context.appBundleId;
    t.appName = context.appName;
    t.fieldRole = context.fieldRole;
    t.fieldLabel = context.fieldLabel ? context.fieldLabel : context.placeholderValue;
    t.windowTitle = context.windowTitle;
    t.documentURL = context.documentUrl;
    t.clipboardText = context.clipboard;
    t.screenText = context.screenText;
    t.source = context.source.value_or(ContextSource::accessibility);
    return t;
}

std::map<std::string, int> SlicingSpec::defaultQuotaPerDocument() {
    return {{"wordStart", 4}, {"midWord", 3}, {"afterSentence", 2}, {"afterNewline", 2}, {"shortPrefix", 1}};
}

int SlicingSpec::quota(CaretType type, const EvalDocument& document) const {
    const std::string name(evaltext::caretTypeName(type));
    if (document.quota) {
        // A type the document names wins even with 0, so {"midWord": 0} switches that type off
        // although the default setting is 3.
        if (const auto it = document.quota->find(name); it != document.quota->end()) return it->second;
    }
    if (const auto it = quotaPerDocument.find(name); it != quotaPerDocument.end()) return it->second;
    return 0;
}

}  // namespace murvel
