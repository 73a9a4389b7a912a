/*
 * Pins down how a suggested completion is scored against reference texts and how case scores roll
 * up into totals. The early tests score one suggestion at a time: the matching prefix is walked in
 * chunks, and the saving is the accepted characters minus the taps spent. The later ones wrap
 * hand-written outcomes with `scored` and feed them to `aggregate`, so the column arithmetic is
 * checked apart from the matching. Doubles are compared exactly, which ties the expectations to
 * the order of the arithmetic.
 */
#include "EvalKit/Scoring.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

using namespace Scoring;

// The expected outcome is filled by position: shown, characters saved, taps, accepted characters,
// suggestion length, harmful, first chunk matched, and characters saved when punctuation is split
// off. Reordering the members of CaseOutcome would change what the rows mean. In the first row 12
// accepted characters minus 2 taps save 10; with split punctuation 3 taps leave 9.
struct GoldCase {
    const char* name;
    std::string suggestion;
    std::string gold;
    AcceptMode mode;
    CaseOutcome expected;
};

TEST(Scoring, ScoreAgainstOneGold) {
    const GoldCase cases[] = {
        {"punctuation joined and split",
         "Hello, world",
         "Hello, world!",
         AcceptMode::chunked,
         {true, 10, 2, 12, 12, false, true, 9}},
        {"first chunk wrong", "Hello, world", "Hello world", AcceptMode::chunked, {true, 0, 0, 5, 12, true, false, 4}},
        {"whole right", "ing the", "ing the door", AcceptMode::whole, {true, 6, 1, 7, 7, false, true, 6}},
        {"whole wrong", "ing the", "ing a door", AcceptMode::whole, {true, 0, 0, 4, 7, true, true, 0}},
        {"one character chunked", "a", "a cat", AcceptMode::chunked, {true, 0, 1, 1, 1, true, true, 0}},
        {"one character whole", "a", "a cat", AcceptMode::whole, {true, 0, 1, 1, 1, true, true, 0}},
        {"line break is its own chunk",
         "word\nnext",
         "word\nnext",
         AcceptMode::chunked,
         {true, 6, 3, 9, 9, false, true, 6}},
        {"empty is an abstention", "", "anything", AcceptMode::chunked, CaseOutcome::abstained},
        // Composed and decomposed é are one character and equal.
        {"canonical equivalence",
         "caf\xc3\xa9 au",
         "cafe\xcc\x81 au lait",
         AcceptMode::chunked,
         {true, 5, 2, 7, 7, false, true, 5}},
    };
    // Accepted characters can be above zero while nothing is saved: in whole mode "ing the" shares
    // 4 characters with "ing a door" but earns 0. A one-character match costs one tap, saves 1 - 1
    // = 0 and so counts as harmful.
    for (const GoldCase& c : cases) {
        EXPECT_EQ(score(c.suggestion, c.gold, c.mode), c.expected) << c.name;
    }
}

TEST(Scoring, ChunkWalks) {
    // The last argument chooses whether punctuation stays with its word: joined, the 12 characters
    // take 2 taps; split, they take 3. A chunk includes its trailing space, which is why "the "
    // counts 4 characters below.
    EXPECT_EQ(chunkedAccept("Hello, world", "Hello, world!", true), (ChunkWalk{12, 2}));
    EXPECT_EQ(chunkedAccept("Hello, world", "Hello, world!", false), (ChunkWalk{12, 3}));
    EXPECT_EQ(chunkedAccept("the dog", "the cat", true), (ChunkWalk{4, 1}));
    EXPECT_EQ(commonPrefixChars("abc", "abd"), 2);
    EXPECT_EQ(commonPrefixChars("", "abd"), 0);
    EXPECT_FALSE(firstChunkMatches("", "abc"));
    EXPECT_TRUE(firstChunkMatches(" the", " the end"));
}

TEST(Scoring, BestCandidateOfACase) {
    EvalCase c;
    c.gold = "the cat";
    c.alternates = {"the dog"};
    // Against the gold only "the " matches, saving 4 - 1 = 3. The alternate matches in full and
    // saves 7 - 2 = 5, so its outcome is the one returned.
    const CaseOutcome o = score("the dog", c, AcceptMode::chunked);
    EXPECT_EQ(o.charsSaved, 5);
    EXPECT_EQ(o.taps, 2);
    EXPECT_FALSE(o.harmful);

    // Both save nothing: the longer common prefix decides, a full tie keeps the gold.
    EvalCase d;
    d.gold = "xyz";
    d.alternates = {"abx", "aby"};
    EXPECT_EQ(score("abc", d, AcceptMode::chunked).acceptedChars, 2);

    EvalCase none;
    none.gold = "qqq";
    EXPECT_EQ(score("zzz", none, AcceptMode::chunked), (CaseOutcome{true, 0, 0, 0, 3, true, false, 0}));
}

TEST(Scoring, SilenceExpected) {
    EvalCase c;
    c.gold = "Thanks";
    // Expecting silence overrides the gold text: even the exact word "Thanks" then scores as
    // harmful with no accepted characters.
    c.expectNone = true;
    EXPECT_EQ(score("", c, AcceptMode::chunked), CaseOutcome::abstained);
    EXPECT_EQ(score("Thanks", c, AcceptMode::whole), (CaseOutcome{true, 0, 0, 0, 6, true, false, 0}));
    EXPECT_TRUE(c.golds().empty());
}

TEST(Scoring, MetricNames) {
    EXPECT_EQ(parseMetric("chars_saved_per_case"), Metric::charsSaved);
    EXPECT_EQ(parseMetric("net_value"), Metric::netValue);
    EXPECT_EQ(parseMetric("Net_Value"), std::nullopt);
    EXPECT_EQ(parseMetric("net-value"), std::nullopt);
    // The long spelling is an alias known to parseMetric alone; metricNamed takes just the names
    // that metricName produces.
    EXPECT_EQ(metricNamed("chars_saved_per_case"), std::nullopt);
    for (const Metric m : allMetrics) EXPECT_EQ(metricNamed(metricName(m)), m);
    EXPECT_EQ(acceptModeNamed("whole"), AcceptMode::whole);
    EXPECT_EQ(acceptModeNamed("Whole"), std::nullopt);
}

TEST(Scoring, DistractionCostAndPercentiles) {
    // The cost grows by 0.05 a character and stops at 2.0, which 40 characters reach.
    EXPECT_EQ(DistractionCost::standard.cost(10), 0.5);
    EXPECT_EQ(DistractionCost::standard.cost(40), 2.0);
    EXPECT_EQ(DistractionCost::standard.cost(400), 2.0);
    EXPECT_EQ(DistractionCost::standard.cost(0), 0);
    EXPECT_EQ((DistractionCost{2.0, 0}).cost(10), 0);
    // The input need not be sorted, and the result is a member of the list: the middle value here
    // is 2, not the average 2.5.
    EXPECT_EQ(Percentiles::of({4, 1, 3, 2}), (Percentiles{2, 4}));
    EXPECT_EQ(Percentiles::of({}), Percentiles::zero);
}

ScoredCase scored(CaseOutcome outcome, bool expectNone = false, double promptMS = 0, bool errored = false) {
    ScoredCase c;
    c.outcome = outcome;
    c.expectNone = expectNone;
    c.promptMS = promptMS;
    // Twice the prompt time, so a mix-up of the two latency columns shows in the expected values.
    c.generateMS = promptMS * 2;
    c.errored = errored;
    return c;
}

TEST(Scoring, AggregateWithNothingShown) {
    // Nothing is shown, so the per-shown columns must come out as 0 instead of dividing by zero.
    // The 5 ms of this case stays out of the latency percentiles, while its error is still
    // counted.
    const Aggregate a = aggregate({scored(CaseOutcome::abstained, false, 5, true)}, DistractionCost::standard);
    EXPECT_EQ(a.n, 1);
    EXPECT_EQ(a.precision, 0);
    EXPECT_EQ(a.charsSavedPerShown, 0);
    EXPECT_EQ(a.meanSuggestionChars, 0);
    EXPECT_EQ(a.wastedCharsPerShown, 0);
    EXPECT_EQ(a.falseFireRate, 0);
    EXPECT_EQ(a.promptLatencyMs, Percentiles::zero);
    EXPECT_EQ(a.generationErrors, 1);
    EXPECT_EQ(aggregate({}, DistractionCost::standard), Aggregate::empty);
}

TEST(Scoring, AggregateColumns) {
    // The distraction cost is charged on the unaccepted part: 50 - 10 = 40 characters cost 2.0,
    // and 5 - 2 = 3. The lambda2 column charges only harmful cases, so it stays at 5.
    const Aggregate one = aggregate({scored({true, 5, 1, 10, 50, false, true, 5})}, DistractionCost::standard);
    EXPECT_EQ(one.netValue, 3.0);
    EXPECT_EQ(one.netValueLambda2, 5.0);
    EXPECT_EQ(one.wastedCharsPerShown, 40);

    const Aggregate a = aggregate(
        {
            scored({true, 6, 2, 8, 8, false, true, 4}, false, 10),
            scored({true, 0, 0, 0, 4, true, false, 0}, true, 30),
            scored(CaseOutcome::abstained, true),
            scored(CaseOutcome::abstained),
        },
        DistractionCost::standard);
    EXPECT_EQ(a.n, 4);
    EXPECT_EQ(a.shown, 2);
    EXPECT_EQ(a.negatives, 2);
    // Coverage, distraction rate and first-chunk rate divide by all 4 cases, precision by the 2
    // shown, and the false-fire rate by the 2 that expect silence.
    EXPECT_EQ(a.coverage, 0.5);
    EXPECT_EQ(a.charsSavedPerCase, 1.5);
    EXPECT_EQ(a.charsSavedPerShown, 3);
    EXPECT_EQ(a.charsSavedTotal, 6);
    EXPECT_EQ(a.distractionRate, 0.25);
    EXPECT_EQ(a.precision, 0.5);
    EXPECT_EQ(a.firstChunkMatchRate, 0.25);
    EXPECT_EQ(a.falseFireRate, 0.5);
    EXPECT_EQ(a.meanSuggestionChars, 6);
    // One harmful case costs 2 here: (6 - 2) / 4 = 1. The next column charges its 4 wasted
    // characters 0.2 instead.
    EXPECT_EQ(a.netValueLambda2, 1.0);
    EXPECT_EQ(a.netValue, (6 - 0.2) / 4);
    EXPECT_EQ(a.wastedCharsPerShown, 2);
    EXPECT_EQ(a.charsSavedPerCaseSplitPunctuation, 1);
    // The abstentions are left out; with their two zeros in the list the middle value would drop
    // to 0.
    EXPECT_EQ(a.promptLatencyMs, (Percentiles{10, 30}));
    EXPECT_EQ(a.generateLatencyMs, (Percentiles{20, 60}));
}

}  // namespace
}  // namespace murvel
