/*
 * Pins how generated text is checked against stop strings and how much of a cached token prefix
 * may be reused. The stop tests pair shouldStop, which answers yes or no, with trim, which returns
 * the text before the earliest match, so the two must agree on what counts as a match. The last
 * test covers separate arithmetic on token lists. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MurvelCore/GenerationStop.hpp"
#include "MurvelCore/PromptCachePlan.hpp"

namespace murvel {
namespace {

using Stops = std::vector<std::string>;

TEST(GenerationStopTests, EmptyStopListOrTextNeverStops) {
    EXPECT_FALSE(GenerationStop::shouldStop("a\nb", {}, false));
    EXPECT_FALSE(GenerationStop::shouldStop("", {"\n"}, false));
    EXPECT_EQ(GenerationStop::trim("a\nb", {}, false), "a\nb");
    EXPECT_EQ(GenerationStop::trim("", {"\n"}, false), "");
}

TEST(GenerationStopTests, LeadingLineBreaksMayBeAllowed) {
    const Stops stops = {"\n"};
    // With the flag true the leading run of breaks is skipped, so only the break after "word" can
    // stop; with it false the break at index 0 matches and trim leaves nothing.
    EXPECT_FALSE(GenerationStop::shouldStop("\n\nword", stops, true));
    EXPECT_TRUE(GenerationStop::shouldStop("\n\nword", stops, false));
    EXPECT_TRUE(GenerationStop::shouldStop("\n\nword\nsecond", stops, true));
    EXPECT_TRUE(GenerationStop::shouldStop("\n\nword\nsecond", stops, false));
    EXPECT_EQ(GenerationStop::trim("\n\nword\nsecond", stops, true), "\n\nword");
    EXPECT_EQ(GenerationStop::trim("\n\nword\nsecond", stops, false), "");
}

TEST(GenerationStopTests, AnyLineBreakStopsWhicheverIsListed) {
    for (const char* text : {"a\nb", "a\r\nb", "a\rb", "a\u2028b", "a\u2029b", "a\u0085b", "a\vb", "a\fb"}) {
        EXPECT_TRUE(GenerationStop::shouldStop(text, {"\r"}, false)) << text;
        EXPECT_EQ(GenerationStop::trim(text, {"\r"}, false), "a") << text;
    }
    EXPECT_FALSE(GenerationStop::shouldStop("plain words", {"\r"}, false));
}

TEST(GenerationStopTests, EmptyStopStringIsIgnored) {
    EXPECT_FALSE(GenerationStop::shouldStop("text", {""}, false));
    // An empty stop would match at index 0 and wipe out the text; skipping it lets "x" cut "text"
    // to "te".
    EXPECT_EQ(GenerationStop::trim("text", {"", "x"}, false), "te");
}

TEST(GenerationStopTests, TrimCutsAtTheEarliestStop) {
    const Stops stops = {"<|im_end|>", "\n"};
    EXPECT_EQ(GenerationStop::trim("one<|im_end|>two\nthree", stops, false), "one");
    EXPECT_EQ(GenerationStop::trim("one\ntwo<|im_end|>", stops, false), "one");
}

TEST(GenerationStopTests, StopSplitOverTokensIsFoundWhenComplete) {
    const Stops stops = {"<|im_end|>"};
    // Half a marker is no match, so the check has to run on the accumulated text, not on the
    // newest token alone.
    std::string decoded = "Hello<|im_";
    EXPECT_FALSE(GenerationStop::shouldStop(decoded, stops, false));
    decoded += "end|>";
    EXPECT_TRUE(GenerationStop::shouldStop(decoded, stops, false));
    EXPECT_EQ(GenerationStop::trim(decoded, stops, false), "Hello");
}

TEST(GenerationStopTests, StopMustMatchWholeCharacters) {
    // "e" followed by a combining acute is one character: a stop "e" is not in it.
    EXPECT_FALSE(GenerationStop::shouldStop("cafe\u0301", {"e"}, false));
    EXPECT_TRUE(GenerationStop::shouldStop("cafe", {"e"}, false));
}

TEST(PromptCachePlanTests, ReusesTheCommonPrefixButAlwaysRecomputesOneToken) {
    struct Case {
        std::vector<std::int32_t> cached, fresh;
        std::size_t expected;
    };
    // The result is the common prefix, capped at one less than the fresh length: equal lists of
    // three give 2, and {1, 2, 3, 4} against {1, 2} gives 1. An empty fresh list gives 0, so the
    // subtraction must not wrap.
    const std::vector<Case> cases = {
        {{1, 2, 3}, {}, 0},           {{}, {1, 2, 3}, 0},        {{1, 2, 3}, {1, 2, 3}, 2},
        {{1, 2, 3}, {1, 2, 3, 4}, 3}, {{1, 2, 3, 4}, {1, 2}, 1}, {{1, 9}, {1, 2, 3}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(PromptCachePlan::tokensToReuse(c.cached, c.fresh), c.expected);
    EXPECT_EQ(PromptCachePlan::commonPrefix(std::vector<std::int32_t>{4, 5}, std::vector<std::int32_t>{4, 5, 6}), 2u);
}

}  // namespace
}  // namespace murvel
