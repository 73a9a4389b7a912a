/*
 * Pins the exact text that the bench prints for memory sizes, shortened prompts, run lines and
 * download progress. The tests pass literal values to BenchFormat functions and compare whole
 * strings, so a change in spacing, rounding or punctuation fails here. No model or probe is
 * involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MurvelApp/Bench/BenchFormat.hpp"

namespace murvel {
namespace {

TEST(BenchFormatTest, FormatMB) {
    EXPECT_EQ(BenchFormat::formatMB(uint64_t{0}), "0 MB");
    EXPECT_EQ(BenchFormat::formatMB(uint64_t{3} << 30), "3072 MB");
    EXPECT_EQ(BenchFormat::formatMB(uint64_t{1572864}), "2 MB");  // 1.5 MB rounds to even
    EXPECT_EQ(BenchFormat::formatMB(std::optional<uint64_t>()), "unavailable");
}

TEST(BenchFormatTest, ShortenAlwaysAddsTheEllipsis) {
    // The limit is 20 characters, and this prompt fills it exactly with its trailing space, yet
    // the ellipsis is still added.
    EXPECT_EQ(BenchFormat::shorten("The quick brown fox "), "\u201CThe quick brown fox \u2026\u201D");
    EXPECT_EQ(BenchFormat::shorten("Thanks so much for the "), "\u201CThanks so much for t\u2026\u201D");
    EXPECT_EQ(BenchFormat::shorten("hi"), "\u201Chi\u2026\u201D");
    // Characters, not bytes: an accented letter and a flag count one each.
    EXPECT_EQ(BenchFormat::shorten("e\u0301\U0001F1E9\U0001F1EAabcdefghijklmnopqrstuvwxyz"),
              "\u201Ce\u0301\U0001F1E9\U0001F1EAabcdefghijklmnopqr\u2026\u201D");
}

TEST(BenchFormatTest, ReportLine) {
    BenchGeneration output{"world and beyond", 7, 0.0123, 0.5};
    // 0.0123 s prints as 12 ms, and 7 tokens over 0.5 s give 14.0 tok/s.
    EXPECT_EQ(BenchFormat::reportLine("warm", output),
              "  warm                          first-token    12 ms     7 tok   14.0 tok/s   \u2192 \u201Cworld and "
              "beyond\u201D");
    // The label pads by characters; line breaks become ⏎; the text stops at 48 characters.
    BenchGeneration multiline{"line one\nline two\r\nthree " + std::string(60, 'x'), 123, 1.5, 0};
    // A decode time of zero must print 0.0 tok/s rather than infinity. The text before the x run
    // takes 8 + 1 + 8 + 1 + 6 = 24 characters, with \r\n counted as one break, so 24 of the 60 x
    // characters fit.
    const auto line = BenchFormat::reportLine(BenchFormat::shorten("The quick brown fox "), multiline);
    EXPECT_EQ(line,
              "  \u201CThe quick brown fox \u2026\u201D       first-token  1500 ms   123 tok    0.0 tok/s   \u2192 "
              "\u201Cline one\u23CEline two\u23CEthree " +
                  std::string(48 - 24, 'x') + "\u201D");
}

TEST(BenchFormatTest, DownloadProgressNeverConvertsANonFiniteFraction) {
    struct Case {
        double fraction;
        const char* text;
    };
    // Finite fractions are clamped to 0..1. NaN and infinity print a question mark, because
    // converting them to an integer is undefined in C++.
    const Case cases[] = {
        {0.0, "\r  downloading 0%   "},          {0.125, "\r  downloading 13%   "},  // halves away from zero
        {0.994, "\r  downloading 99%   "},       {1.0, "\r  downloading 100%   "},
        {1.7, "\r  downloading 100%   "},        {-0.2, "\r  downloading 0%   "},
        {std::nan(""), "\r  downloading ?%   "}, {std::numeric_limits<double>::infinity(), "\r  downloading ?%   "},
    };
    for (const auto& c : cases) EXPECT_EQ(BenchFormat::downloadProgress(c.fraction), c.text) << c.fraction;
}

}  // namespace
}  // namespace murvel
