/*
 * Checks how text is split into words at the caret and into the chunk accepted next. Characters
 * are classified first, and the word and chunk functions must agree with those classes, including
 * for accents built from two code points.
 */
#include "MurvelCore/WordTokenizer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace murvel {
namespace {

TEST(WordTokenizer, ClassifiesCharacters) {
    // Characters are passed as strings because one may span several code points, such as e with a
    // combining accent.
    for (const char* c : {"a", "Z", "\u00E9", "e\u0301", "\u0416", "\u4E2D", "7", "\u0663", "'", "\u2019", "-", "_"}) {
        EXPECT_TRUE(WordTokenizer::isWordCharacter(c)) << c;
        EXPECT_FALSE(WordTokenizer::isAttachedPunctuation(c)) << c;
    }
    for (const char* c : {".", ",", "@", "/", " ", "\t", "\n", "\r\n"})
        EXPECT_FALSE(WordTokenizer::isWordCharacter(c)) << c;
    for (const char* c : {".", ",", ")", "\U0001F600"}) EXPECT_TRUE(WordTokenizer::isAttachedPunctuation(c)) << c;
    for (const char* c : {" ", "\t", "\n"}) EXPECT_FALSE(WordTokenizer::isAttachedPunctuation(c)) << c;
}

TEST(WordTokenizer, TrailingAndLastWord) {
    // trailing is empty once anything other than a word character follows the word, whereas last
    // skips back over spaces and punctuation to find it.
    struct Case {
        std::string text, trailing, last;
    } cases[] = {
        {"hello wor", "wor", "wor"},
        {"hello ", "", "hello"},
        {"it\u2019s", "it\u2019s", "it\u2019s"},
        {"a.b", "b", "b"},
        {"Thanks, ", "", "Thanks"},
        {"best regards.", "", "regards"},
        {"...", "", ""},
        {"", "", ""},
        {"don't e-mail snake_case 3rd", "3rd", "3rd"},
        {"caf" + std::string("e\u0301"), "cafe\u0301", "cafe\u0301"},
        {"ab\r\n", "", "ab"},
        {"e\u0301ab", "e\u0301ab", "e\u0301ab"},
        {"x \u00E9t\u00E9", "\u00E9t\u00E9", "\u00E9t\u00E9"},
        {"say \u201Chi\u201D", "", "hi"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WordTokenizer::trailingWord(c.text), c.trailing) << c.text;
        EXPECT_EQ(WordTokenizer::lastWord(c.text), c.last) << c.text;
    }
}

// A chunk is leading spaces, a word, attached punctuation if the flag allows it, then spaces.
// Without the flag "world, and" stops at "world", since the comma blocks the space. A tab or
// newline is not taken in after a word, but a leading line break is a chunk of its own.
TEST(WordTokenizer, LeadingWordChunk) {
    struct Case {
        std::string text;
        bool punctuation;
        std::string chunk;
    } cases[] = {
        {" world is", true, " world "},
        {"world, and", true, "world, "},
        {"hello!\tthere", true, "hello!"},
        {"...", true, "."},
        {"  .abc", true, "  "},
        {"   ", true, "   "},
        {"\nnext", true, "\n"},
        {"\r\nnext", true, "\r\n"},
        {"", true, ""},
        {"  hello, world", true, "  hello, "},
        {". Next", true, "."},
        {"world, and", false, "world"},
        {"world and", false, "world "},
        {"\U0001F600 ok", true, "\U0001F600"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WordTokenizer::leadingWordChunk(c.text, c.punctuation), c.chunk) << c.text << " " << c.punctuation;
    }
}

}  // namespace
}  // namespace murvel
