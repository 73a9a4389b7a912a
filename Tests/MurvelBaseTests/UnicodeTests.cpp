/*
 * Pins down how UTF-8 text is counted, cut, classified, normalised and measured. Three units are
 * in play: bytes, scalars and grapheme clusters, with UTF-16 units as a fourth for offsets. The
 * samples are chosen so that these counts differ, since plain ASCII would hide a mix-up.
 */
#include "MurvelBase/Unicode.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace murvel {
namespace {

// Five scalars in 18 bytes: three emoji of four bytes and two joiners of three.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one family emoji
const std::string kDecomposedE = "e\u0301";                                // e + combining acute

TEST(Unicode, CountsGraphemeClusters) {
    struct Case {
        std::string text;
        std::size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\r\n", 1},
        {"a\r\nb", 3},
        {kFamily, 1},
        {kDecomposedE + "x", 2},
        {"\U0001F1E9\U0001F1EA", 1},  // a flag: two regional indicators
        {"caf\u00E9", 4},
    };
    for (const Case& c : cases) EXPECT_EQ(Unicode::characterCount(c.text), c.count) << c.text;
}

// The text holds four clusters: a, the family, the accented e and z. A count past the end takes
// the whole text for prefix and suffix, and dropping four leaves nothing.
TEST(Unicode, PrefixSuffixAndDropCutAtClusterBoundaries) {
    const std::string text = "a" + kFamily + kDecomposedE + "z";
    EXPECT_EQ(Unicode::prefix(text, 2), "a" + kFamily);
    EXPECT_EQ(Unicode::prefix(text, 10), text);
    EXPECT_EQ(Unicode::prefix(text, 0), "");
    EXPECT_EQ(Unicode::suffix(text, 2), kDecomposedE + "z");
    EXPECT_EQ(Unicode::suffix(text, 9), text);
    EXPECT_EQ(Unicode::dropFirst(text, 3), "z");
    EXPECT_EQ(Unicode::dropFirst(text, 4), "");
}

TEST(Unicode, ForEachCharacterVisitsClustersInOrderAndStopsEarly) {
    std::vector<std::string> seen;
    Unicode::forEachCharacter("x" + kFamily + "\r\ny", [&](std::string_view c) {
        seen.emplace_back(c);
        // Returning false stops the walk. The third cluster brings the size to 3, so "y" is never
        // visited.
        return seen.size() < 3;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"x", kFamily, "\r\n"}));
}

// The inner cursor works on other text and is gone before the outer one is used, so any state
// shared between them would give wrong boundaries for "ab".
TEST(Unicode, NestedCursorsOnOneThreadAreIndependent) {
    const std::string outer = "ab";
    Unicode::GraphemeCursor first(outer);
    {
        const std::string inner = kFamily + "q";
        Unicode::GraphemeCursor second(inner);
        EXPECT_EQ(second.following(0), kFamily.size());
    }
    EXPECT_EQ(first.following(0), 1u);
    EXPECT_EQ(first.preceding(2), 1u);
    EXPECT_EQ(first.clusterBefore(2), "b");
    // Offset 2 is the end of the text, where no further boundary exists, so npos comes back
    // instead of an offset.
    EXPECT_EQ(first.following(2), std::string_view::npos);
}

TEST(Unicode, CharacterPropertiesFollowTheFirstScalar) {
    EXPECT_TRUE(Unicode::isLetter("\u00E9"));
    EXPECT_TRUE(Unicode::isLetter(kDecomposedE));
    EXPECT_TRUE(Unicode::isLetter("\u05D0"));  // Hebrew alef
    EXPECT_TRUE(Unicode::isNumber("\u0663"));  // Arabic-Indic three
    EXPECT_TRUE(Unicode::isNumber("\u00BD"));  // one half
    EXPECT_FALSE(Unicode::isNumber("x"));
    EXPECT_TRUE(Unicode::isWhitespace("\t"));
    EXPECT_TRUE(Unicode::isWhitespace("\u00A0"));
    // A tab is white space but not a space: isSpace is the narrower test of the two.
    EXPECT_FALSE(Unicode::isSpace("\t"));
    EXPECT_TRUE(Unicode::isUppercaseCharacter("\u00C9"));
    EXPECT_FALSE(Unicode::isUppercaseCharacter("e"));
    for (const char* lineBreak : {"\n", "\r", "\r\n", "\v", "\f", "\u0085", "\u2028", "\u2029"}) {
        EXPECT_TRUE(Unicode::isLineBreak(lineBreak)) << lineBreak;
    }
    EXPECT_FALSE(Unicode::isLineBreak(" "));
}

TEST(Unicode, TrimsWhiteSpaceScalarsOnly) {
    // The blank between a and b stays, as only the ends are trimmed.
    EXPECT_EQ(Unicode::trimmed(" \t\n a b \u00A0\u2028"), "a b");
    EXPECT_EQ(Unicode::trimmed(" \n "), "");
    EXPECT_EQ(Unicode::trimmed("\u00E9"), "\u00E9");
}

TEST(Unicode, NormalisesAndMapsCase) {
    EXPECT_EQ(Unicode::nfc(kDecomposedE), "\u00E9");
    EXPECT_FALSE(Unicode::isNFC(kDecomposedE));
    EXPECT_TRUE(Unicode::isNFC("\u00E9"));
    EXPECT_TRUE(Unicode::canonicallyEqual(kDecomposedE, "\u00E9"));
    EXPECT_EQ(Unicode::lowercased("Gemma-3 \u00C9T\u00C9"), "gemma-3 \u00E9t\u00E9");
    // One letter becomes two here, so the character count may change with the case.
    EXPECT_EQ(Unicode::uppercased("stra\u00DFe"), "STRASSE");
    // No locale-specific mapping: dotted capital I stays root-mapped.
    EXPECT_EQ(Unicode::lowercased("I"), "i");
}

TEST(Unicode, MeasuresUTF16AndRejectsMalformedUTF8) {
    // One unit each for a and the accented e, two for the emoji, which needs a surrogate pair: 4.
    EXPECT_EQ(Unicode::utf16Length("a\u00E9\U0001F600"), 4u);
    EXPECT_EQ(Unicode::byteOffsetForUTF16Offset("a\U0001F600b", 1), 1u);
    // Offset 2 would split the emoji's pair, so it falls back to byte 1, where the emoji starts.
    // Offset 3 lies behind it, at byte 1 + 4 = 5.
    EXPECT_EQ(Unicode::byteOffsetForUTF16Offset("a\U0001F600b", 2), 1u);  // never inside a pair
    EXPECT_EQ(Unicode::byteOffsetForUTF16Offset("a\U0001F600b", 3), 5u);
    EXPECT_EQ(Unicode::byteOffsetForUTF16Offset("ab", 9), 2u);
    EXPECT_TRUE(Unicode::isValidUTF8("caf\u00E9"));
    // In order: an overlong form, a surrogate, a value above U+10FFFF, a sequence cut short and a
    // lone continuation byte.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
        EXPECT_FALSE(Unicode::isValidUTF8(bad)) << bad;
    }
    // Malformed input is not an error here: a stray byte reads as the replacement character and
    // counts as a character of its own, so "a" and two such bytes make 3.
    EXPECT_EQ(Unicode::firstScalar("\xFFz"), U'\uFFFD');
    EXPECT_EQ(Unicode::characterCount("a\xFF\xFE"), 3u);
}

TEST(Unicode, ScalarOffsetsCountScalarsNotClustersAndClampAtTheEnd) {
    const std::string text = "e\u0301\u20AC\U0001F600z";  // e + combining acute is one character, two scalars
    // The scalars take 1, 2, 3, 4 and 1 bytes, and the offsets are their running sums. The last
    // entry asks for a sixth scalar and stays at the end, 11.
    const std::size_t expected[] = {0, 1, 3, 6, 10, 11, 11};
    for (std::size_t n = 0; n < std::size(expected); ++n)
        EXPECT_EQ(Unicode::byteOffsetForScalarOffset(text, n), expected[n]) << n;
    EXPECT_EQ(Unicode::byteOffsetForScalarOffset("\xFFz", 1), 1u);  // a stray byte counts as one
}

}  // namespace
}  // namespace murvel
