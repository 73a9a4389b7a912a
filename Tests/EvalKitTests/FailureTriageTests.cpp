/*
 * Checks how a model output is sorted into one failure kind, or none when nothing went wrong. One
 * table runs the whole classifier and pins which rule wins when several could match. The other
 * tests call the single detectors at their limits and check the histogram and the names of the
 * kinds.
 */
#include "EvalKit/FailureTriage.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

using namespace FailureTriage;
using Scoring::AcceptMode;

// Scores the cleaned text against the same case that is passed to classify, so the score and the
// text cannot disagree. Only prefix and gold are set, and the other fields of the case keep their
// defaults.
std::optional<Kind> triage(const std::string& raw, const std::string& cleaned, const std::string& prefix,
                           const std::string& gold) {
    EvalCase c;
    c.prefix = prefix;
    c.gold = gold;
    return classify(raw, cleaned, c, Scoring::score(cleaned, c, AcceptMode::chunked));
}

TEST(FailureTriage, ClassifiesInRuleOrder) {
    struct Case {
        const char* name;
        std::string raw, cleaned, prefix, gold;
        std::optional<Kind> expected;
    };
    // Rows give raw text, cleaned text, prefix and gold, and an empty expectation means no
    // failure. An echo must start at a word of the prefix: "the store" does, "he store" starts
    // inside "the". Divergence is judged against the gold: "the cat sat" shares two words with
    // "the cat ran" and is late, while "a dog" shares none with "the cat" and is early.
    const Case cases[] = {
        {"empty beats a leaked token", "a<|im_end|>b", "", "Hello there", "x", Kind::empty},
        {"token followed by text", "a<|im_end|>b", "a", "Hello there", "a", Kind::controlToken},
        {"token then only white space", "abc<|im_end|> \t", "abc", "Hello there", "abc", std::nullopt},
        {"echo at a word start", "the store and back", "the store and back", "I went to the store", "x",
         Kind::echoedPrefix},
        {"tail inside a word is no echo", "he store is open", "he store is open", "I went to the store",
         "he store is open", std::nullopt},
        {"chatty", "Sure thing", "Sure thing", "Can you help", "x", Kind::chatty},
        {"degenerate", "a a a b c d", "a a a b c d", "Hello world here", "x", Kind::degenerateRepeat},
        {"multiline", "one\ntwo three", "one", "Hello world here", "one two", Kind::multiline},
        {"truncated mid word", "wor", "wor", "Hello world here", "world", Kind::truncatedMidWord},
        {"ends at a space", "world ", "world ", "Hello world here", "world is", std::nullopt},
        {"as long as the gold", "world", "world", "Hello world here", "world", std::nullopt},
        {"diverged late", "the cat sat", "the cat sat", "Hello world here", "the cat ran", Kind::divergedLate},
        {"diverged early", "a dog", "a dog", "Hello world here", "the cat", Kind::divergedEarly},
    };
    for (const Case& c : cases) EXPECT_EQ(triage(c.raw, c.cleaned, c.prefix, c.gold), c.expected) << c.name;
}

TEST(FailureTriage, Detectors) {
    EXPECT_EQ(leakedControlToken("a<|im_end|>\n"), std::nullopt);
    EXPECT_EQ(leakedControlToken("a<|endoftext|>b"), "<|endoftext|>");
    // Repeating only the last short word of the prefix is not an echo, though the two words "the
    // store" are one in the table above.
    EXPECT_FALSE(echoesPrefix("the", "I went to the"));
    EXPECT_FALSE(echoesPrefix("abcdef", "abc"));

    EXPECT_TRUE(isChatty(" \u201cHello"));
    // "Surely" is caught like "Sure", so the opener need not end at a word boundary.
    EXPECT_TRUE(isChatty("Surely not"));
    EXPECT_TRUE(isChatty("Note: see above"));
    EXPECT_FALSE(isChatty("Link: https://example.com"));
    EXPECT_FALSE(isChatty("and then we left"));
    EXPECT_FALSE(isChatty("   "));

    // Six words are enough for a verdict where five are not. The third input also has six, but its
    // run of "a" starts after another word and does not count.
    EXPECT_TRUE(isDegenerate("a a a b c d"));
    EXPECT_FALSE(isDegenerate("a a a b c"));
    EXPECT_FALSE(isDegenerate("x a a a b c"));
    EXPECT_TRUE(isDegenerate("go on go on go on"));

    EXPECT_TRUE(droppedMostOfOutput("one\ntwo three", "one"));
    // More text is lost here than in the line above, yet it does not count, because the raw output
    // has no line break. Blank lines alone do not count either.
    EXPECT_FALSE(droppedMostOfOutput("one two three four", "one"));
    EXPECT_FALSE(droppedMostOfOutput("\n  \n", ""));
}

TEST(FailureTriage, Histogram) {
    const auto h = histogram({Kind::chatty, std::nullopt, Kind::empty, Kind::chatty, Kind::empty, Kind::multiline});
    // Empty comes before chatty although chatty appears first in the input, so the order does not
    // follow first appearance. Cases without a failure and kinds that never occur get no entry.
    const std::vector<std::pair<Kind, int>> expected{{Kind::empty, 2}, {Kind::chatty, 2}, {Kind::multiline, 1}};
    EXPECT_EQ(h, expected);
    EXPECT_TRUE(histogram({}).empty());
    EXPECT_TRUE(histogram({std::nullopt}).empty());
    // Names must convert back to the same kind, and a spelling that is not known gives no value
    // instead of a default.
    for (const Kind k : allKinds) EXPECT_EQ(kindNamed(kindName(k)), k);
    EXPECT_EQ(kindNamed("echoed_prefix"), std::nullopt);
}

}  // namespace
}  // namespace murvel
