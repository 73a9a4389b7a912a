/*
 * Tests a spelling guess that uses only the shape of a word, with no dictionary, and a separate
 * check that text is mainly Latin. The cursor variant applies the word rule to the unfinished word
 * at the end of the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MurvelCore/TypoHeuristic.hpp"

namespace murvel {
namespace {

TEST(TypoHeuristicTests, JudgesTheShapeOfPureLatinWords) {
    struct Case {
        std::string word;
        bool expected;
    };
    // Pairs sit on either side of a threshold: "angstr" has five consonants in a row and passes,
    // "angstrm" has six and fails. Y counts as a vowel, which saves "rhythms"; a tripled letter
    // fails even with vowels present. All capitals, digits, apostrophes and hyphens exempt a word.
    const std::vector<Case> cases = {
        {"brr", false},
        {"brrk", true},
        {"letter", false},
        {"lettter", true},
        {"angstr", false},
        {"angstrm", true},
        {"rhythms", false},
        {"BRRK", false},
        {"Brrk", true},
        {"brrk1", false},
        {"don't", false},
        {"e-mail", false},
        {"cr\u00E8me", false},
        {"xyzzz", true},
        {"\u00E9t\u00E9s", false},
        {"gar\u00E7on", false},  // an accented consonant is no Latin letter here
        {"\u00E9\u00E9\u00E9t", true},
        {"\u043A\u043E\u0442\u0430", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(TypoHeuristic::looksMisspelled(c.word), c.expected) << c.word;
    EXPECT_EQ(TypoHeuristic::vowels().size(), 31u);
}

TEST(TypoHeuristicTests, TextBeforeCursorJudgesOnlyTheTrailingWord) {
    EXPECT_TRUE(TypoHeuristic::looksMisspelledBeforeCursor("hello wrld"));
    EXPECT_FALSE(TypoHeuristic::looksMisspelledBeforeCursor("hello wrld "));
    EXPECT_FALSE(TypoHeuristic::looksMisspelledBeforeCursor("hello wrld."));
    EXPECT_FALSE(TypoHeuristic::looksMisspelledBeforeCursor("it's xkcd-ish"));
    EXPECT_FALSE(TypoHeuristic::looksMisspelledBeforeCursor(""));
}

TEST(TypoHeuristicTests, LatinProseNeedsFortyLettersAndTheShare) {
    EXPECT_FALSE(TypoHeuristic::isLatinProse(std::string(39, 'a'), 0.0));
    // Thirty Latin and ten Cyrillic letters just reach the minimum of forty, with a share of
    // exactly 0.75, which is accepted. Digits, spaces and punctuation stay out of both counts.
    std::string mixed = std::string(30, 'a') + "\u0431\u0431\u0431\u0431\u0431\u0431\u0431\u0431\u0431\u0431 12 !";
    EXPECT_TRUE(TypoHeuristic::isLatinProse(mixed, 0.75));
    EXPECT_FALSE(TypoHeuristic::isLatinProse(mixed, 0.76));
}

}  // namespace
}  // namespace murvel
