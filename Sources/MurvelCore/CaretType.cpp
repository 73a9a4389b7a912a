/*
 * Sorts a caret position by the text before it, testing for a short prefix first, then a line
 * break, a sentence end and a word character. Three routes apply these rules: classify(prefix)
 * reads a string from its end, the list overloads walk back from one offset, and Classifier looks
 * up walks it made in advance. The last two share decide(), while classify(prefix) repeats the
 * tests, so a changed rule has to be changed in both places.
 */
#include "MurvelCore/CaretType.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "MurvelCore/CompletionPromptText.hpp"
#include "MurvelBase/Unicode.hpp"

namespace murvel {
namespace CaretTypes {
namespace {

// Inclusive: 10 characters are still a short prefix, 11 are not. White space between words counts,
// only that at the two ends does not.
constexpr std::size_t shortPrefixMaxChars = 10;

// The rules once the walks are done: `trimmed` characters lie between the first and the last
// non-white character, `met` is the character before the spaces and tabs at the caret, `last`
// the character right before it.
CaretType decide(std::size_t trimmed, std::string_view met, std::string_view last) {
    using namespace PromptText;
    if (trimmed <= shortPrefixMaxChars) return CaretType::shortPrefix;
    if (isLineBreak(scalarAt(met, 0))) return CaretType::afterNewline;
    // Two spaces after a period still match, since met lies before the whole run; a tab as the
    // last character, or no space at all, does not.
    if (last == " " && (met == "." || met == "?" || met == "!")) return CaretType::afterSentence;
    if (isWordCharacter(scalarAt(last, 0))) return CaretType::midWord;
    return CaretType::wordStart;
}

bool isBlank(std::string_view character) {
    return character == " " || character == "\t";
}

// The rules over any random-access list of characters; `at(i)` gives
// character i.
template <class At>
CaretType classifyWith(std::size_t offset, At at) {
    auto isWhite = [&](std::size_t i) { return Unicode::isWhitespace(PromptText::scalarAt(at(i), 0)); };

    std::size_t end = offset;
    while (end > 0 && isWhite(end - 1)) --end;
    // Bounded by end, so a prefix of nothing but white space gives a length of zero.
    std::size_t start = 0;
    while (start < end && isWhite(start)) ++start;
    if (end - start <= shortPrefixMaxChars) return CaretType::shortPrefix;

    std::size_t i = offset;
    while (i > 0 && isBlank(at(i - 1))) --i;
    // i > 0 here: the prefix holds non-blank characters.
    return decide(end - start, at(i - 1), at(offset - 1));
}

}  // namespace

std::string_view rawValue(CaretType type) {
    switch (type) {
        case CaretType::shortPrefix:
            return "shortPrefix";
        case CaretType::afterNewline:
            return "afterNewline";
        case CaretType::afterSentence:
            return "afterSentence";
        case CaretType::midWord:
            return "midWord";
        case CaretType::wordStart:
            return "wordStart";
    }
    return "wordStart";
}

std::optional<CaretType> fromRawValue(std::string_view raw) {
    for (CaretType type : allCases)
        if (rawValue(type) == raw) return type;
    return std::nullopt;
}

CaretType classify(std::string_view prefix) {
    // The same rules read from the end of the text only: the prefix may be a
    // whole document, and this runs on every keystroke.
    using namespace PromptText;
    std::string_view stripped = trimWhitespace(prefix);
    // Tells whether the text has at most 10 characters without counting all of it: the first 10
    // then cover the whole. Beyond this line the prefix holds non-white text, so the walks below
    // have a character to stop at.
    if (firstCharacters(stripped, shortPrefixMaxChars).size() == stripped.size()) return CaretType::shortPrefix;

    // Steps over a space or tab only where it is a whole character by itself, as isBlank demands
    // for the lists.
    std::size_t i = prefix.size();
    while (i > 0 && (prefix[i - 1] == ' ' || prefix[i - 1] == '\t') && previousBoundary(prefix, i) == i - 1) --i;
    std::size_t metStart = previousBoundary(prefix, i);
    std::string_view met = prefix.substr(metStart, i - metStart);
    if (isLineBreak(scalarAt(met, 0))) return CaretType::afterNewline;

    // Taken from the caret itself and not from i: after "word " the last character is the space,
    // so the caret is not midWord.
    std::size_t lastStart = previousBoundary(prefix, prefix.size());
    std::string_view last = prefix.substr(lastStart);
    if (last == " " && (met == "." || met == "?" || met == "!")) return CaretType::afterSentence;
    if (isWordCharacter(scalarAt(last, 0))) return CaretType::midWord;
    return CaretType::wordStart;
}

Classifier::Classifier(std::span<const std::string_view> chars) : chars_(chars) {
    const std::size_t n = chars.size();
    // n means that no content has been found; it stays so for an empty or all-white list, and
    // every offset then comes out as shortPrefix.
    firstContent_ = n;
    contentEnd_.assign(n + 1, 0);
    blankRunStart_.assign(n + 1, 0);
    // Each entry extends the one before it. For "a", " ", "b" both tables become 0, 1, 1, 3. A
    // line break sets them apart: it is white space, so contentEnd_ carries over, but neither
    // space nor tab, so blankRunStart_ moves past it.
    for (std::size_t t = 0; t < n; ++t) {
        const bool white = Unicode::isWhitespace(PromptText::scalarAt(chars[t], 0));
        if (!white && firstContent_ == n) firstContent_ = t;
        contentEnd_[t + 1] = white ? contentEnd_[t] : t + 1;
        blankRunStart_[t + 1] = isBlank(chars[t]) ? blankRunStart_[t] : t + 1;
    }
}

CaretType Classifier::operator()(std::size_t offset) const {
    offset = std::min(offset, chars_.size());
    const std::size_t end = contentEnd_[offset];
    // Inside leading white space end is 0 while firstContent_ lies further on, and the unsigned
    // subtraction would wrap round.
    const std::size_t trimmed = end > firstContent_ ? end - firstContent_ : 0;
    if (trimmed <= shortPrefixMaxChars) return CaretType::shortPrefix;
    // With more than 10 characters counted, content lies before the blank run, so blankRunStart_
    // is at least 1 here and both indexes stay in range.
    return decide(trimmed, chars_[blankRunStart_[offset] - 1], chars_[offset - 1]);
}

CaretType classify(std::span<const std::string_view> chars, std::size_t offset) {
    if (offset > chars.size()) offset = chars.size();
    return classifyWith(offset, [&](std::size_t i) { return chars[i]; });
}

CaretType classify(std::span<const std::string> chars, std::size_t offset) {
    if (offset > chars.size()) offset = chars.size();
    return classifyWith(offset, [&](std::size_t i) { return std::string_view(chars[i]); });
}

}  // namespace CaretTypes

void to_json(nlohmann::json& json, CaretType type) {
    json = std::string(CaretTypes::rawValue(type));
}

void from_json(const nlohmann::json& json, CaretType& type) {
    auto parsed = CaretTypes::fromRawValue(json.get<std::string>());
    if (!parsed) throw nlohmann::json::other_error::create(501, "unknown caret type: " + json.dump(), &json);
    type = *parsed;
}

}  // namespace murvel
