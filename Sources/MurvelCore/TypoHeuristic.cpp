/*
 * Judges a word by its letters alone: repeated characters, long consonant runs and a lack of
 * vowels. Text is lower-cased and split into characters first, and both the word test and the
 * prose test share the same idea of a Latin letter.
 */
#include "MurvelCore/TypoHeuristic.hpp"

#include "MurvelCore/CompletionPromptText.hpp"
#include "MurvelCore/WordTokenizer.hpp"

namespace murvel::TypoHeuristic {
namespace {

constexpr std::size_t minJudgedChars = 4;
constexpr std::size_t consonantRunFlagged = 6;
constexpr std::size_t proseMinLetters = 40;

std::size_t utf8Length(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Every vowel is one precomposed scalar, so a character with a mark on top is
// not one.
bool isVowel(std::string_view character) {
    char32_t c = PromptText::scalarAt(character, 0);
    return character.size() == utf8Length(c) && vowels().contains(c);
}

// Beyond ASCII only the listed vowels count, so a word with ñ or ç is not judged at all.
bool isLatinLetter(std::string_view character) {
    if (character.size() == 1) return PromptText::isLetter(static_cast<unsigned char>(character[0]));
    return isVowel(character);
}

}  // namespace

const std::unordered_set<char32_t>& vowels() {
    static const std::unordered_set<char32_t> set = [] {
        std::unordered_set<char32_t> out;
        for (char32_t c : std::u32string_view(U"aeiouy\u00E0\u00E1\u00E2\u00E3\u00E4\u00E5\u00E8\u00E9\u00EA\u00EB"
                                              U"\u00EC\u00ED\u00EE\u00EF\u00F2\u00F3\u00F4\u00F5\u00F6\u00F9\u00FA"
                                              U"\u00FB\u00FC\u00FD\u00FF"))
            out.insert(c);
        return out;
    }();
    return set;
}

bool looksMisspelled(std::string_view word) {
    std::string lower = PromptText::toLower(word);
    PromptText::Characters chars(lower);
    if (chars.size() < minJudgedChars) return false;
    for (std::size_t i = 0; i < chars.size(); ++i)
        if (!isLatinLetter(chars[i])) return false;
    // Words in capitals are spared, since acronyms such as HTML often have no vowel.
    if (PromptText::toUpper(word) == word) return false;

    bool hasVowel = false;
    std::size_t sameRun = 0;
    std::size_t consonantRun = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        bool vowel = isVowel(chars[i]);
        hasVowel = hasVowel || vowel;
        // Both runs include the current character. "helllo" is flagged at its third l, "strngths"
        // at its sixth consonant; "rhythm" passes because y is a vowel and resets the consonant
        // run.
        sameRun = (i > 0 && chars[i] == chars[i - 1]) ? sameRun + 1 : 1;
        consonantRun = vowel ? 0 : consonantRun + 1;
        if (sameRun >= 3 || consonantRun >= consonantRunFlagged) return true;
    }
    // Catches words too short for the consonant run, such as "psst".
    return !hasVowel;
}

bool looksMisspelledBeforeCursor(std::string_view textBeforeCursor) {
    return looksMisspelled(WordTokenizer::trailingWord(textBeforeCursor));
}

bool isLatinProse(std::string_view text, double threshold) {
    std::string lower = PromptText::toLower(text);
    PromptText::Characters chars(lower);
    std::size_t letters = 0;
    std::size_t latin = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        // Only letters enter the ratio, so digits, blanks and punctuation do not dilute it.
        if (!PromptText::isLetter(chars.firstScalar(i))) continue;
        ++letters;
        if (isLatinLetter(chars[i])) ++latin;
    }
    // Too little text gives false whatever the threshold; this also keeps the division below from
    // a zero count.
    if (letters < proseMinLetters) return false;
    return threshold <= static_cast<double>(latin) / static_cast<double>(letters);
}

}  // namespace murvel::TypoHeuristic
