/*
 * Checks how recorded cases of a strategy become summaries, how partial results of the same
 * strategy are joined, and how strategies are compared in pairs. The helpers build small results
 * whose aggregates are left unset, so the totals seen after `summarize` or `merge` must have been
 * computed from the cases. `comparisons` takes the first result as the reference and pairs the
 * others with it by case id.
 */
#include "EvalKit/StrategySummary.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

using namespace EvalRunner;

// The lengths derive from `saved`: a shown case that saves 3 has 5 suggested and 4 accepted
// characters. Shown with nothing saved counts as harmful; not shown gives a zero-length suggestion
// and the `empty` failure.
RecordedCase recorded(std::string id, std::string document, int saved, bool shown = true) {
    RecordedCase c;
    c.id = std::move(id);
    c.documentId = std::move(document);
    c.domain = "email";
    c.caretType = CaretType::midWord;
    c.shown = shown;
    c.charsSaved = saved;
    c.suggestionChars = shown ? saved + 2 : 0;
    c.acceptedChars = saved + 1;
    c.harmful = shown && saved == 0;
    c.failure = shown ? std::optional(FailureTriage::Kind::divergedLate) : FailureTriage::Kind::empty;
    return c;
}

StrategyResult result(std::string name, std::vector<RecordedCase> cases) {
    StrategyResult r;
    r.name = std::move(name);
    r.promptBuilder = "raw-wide";
    r.execution = "generator";
    r.cases = std::move(cases);
    return r;
}

TEST(StrategySummary, GroupAndSummarize) {
    EXPECT_TRUE(group({}, [](const Scoring::ScoredCase& c) { return c.domain; }).empty());
    StrategyResult r = result("s", {recorded("a", "d1", 3), recorded("b", "d1", 0, false)});
    // The second case now differs in caret type while both keep the domain "email", hence two
    // caret groups but one domain group.
    r.cases[1].caretType = CaretType::afterSentence;
    r.cases[1].difficulty = Difficulty::formulaic;
    std::vector<Scoring::ScoredCase> scored;
    for (const auto& c : r.cases) scored.push_back(scoredCase(c));
    summarize(r, scored);
    EXPECT_EQ(r.aggregate.n, 2);
    EXPECT_EQ(r.byDomain.size(), 1u);
    EXPECT_EQ(r.byCaretType.size(), 2u);
    EXPECT_EQ(r.byCaretType.at("afterSentence").n, 1);
    EXPECT_EQ(r.byDifficulty.count("formulaic"), 1u);
    EXPECT_EQ(r.failures, (std::map<std::string, int>{{"divergedLate", 1}, {"empty", 1}}));
}

TEST(StrategySummary, MergeRecomputesFromTheJoinedCases) {
    const auto merged = merge({result("s", {recorded("a", "d", 1), recorded("b", "d", 2)}),
                               result("s", {recorded("c", "e", 3), recorded("d", "e", 0), recorded("e", "e", 4)})});
    ASSERT_TRUE(merged.has_value());
    ASSERT_EQ(merged->cases.size(), 5u);
    EXPECT_EQ(merged->cases[0].id, "a");
    EXPECT_EQ(merged->cases[4].id, "e");
    // 1 + 2 + 3 + 0 + 4 = 10. Neither input was summarized, so the sum can only come from the
    // joined cases.
    EXPECT_EQ(merged->aggregate.charsSavedTotal, 10);
    EXPECT_EQ(merged->failures.at("divergedLate"), 5);
    EXPECT_EQ(merged->promptBuilder, "raw-wide");
    EXPECT_FALSE(merge({}).has_value());
    // Results of different strategies must not be joined, even when both are empty; merging
    // nothing is no error and gives no result.
    EXPECT_THROW(merge({result("s", {}), result("t", {})}), MergeError);
}

TEST(StrategySummary, ComparisonsAgainstTheFirstResult) {
    const Options options{true, true, 100, 42};
    const StrategyResult a = result("a", {recorded("x", "d", 1), recorded("y", "d", 2)});
    const StrategyResult b = result("b", {recorded("x", "d", 3), recorded("y", "d", 2)});
    const StrategyResult c = result("c", {recorded("y", "d", 0)});
    EXPECT_TRUE(comparisons({a}, options).empty());
    const auto list = comparisons({a, b, c}, options);
    ASSERT_EQ(list.size(), 8u);
    const char* metrics[] = {"net_value", "net_value_lambda2", "chars_saved", "chars_saved_split_punct"};
    for (std::size_t i = 0; i < 8; ++i) {
        // The field `a` holds the compared strategy and `b` the reference, which here is the
        // result named "a". The four metrics of one strategy come before those of the next.
        EXPECT_EQ(list[i].a, i < 4 ? "b" : "c");
        EXPECT_EQ(list[i].b, "a");
        EXPECT_EQ(list[i].metric, metrics[i % 4]);
        EXPECT_EQ(list[i].resamples, 100);
        EXPECT_EQ(list[i].seed, 42u);
    }
    EXPECT_EQ(list[2].n, 2);
    // The delta is the mean of compared minus reference: (3 - 1 + 2 - 2) / 2 = 1.
    EXPECT_EQ(list[2].delta, 1.0);

    // No id in common means no pairs, and then there is no comparison at all.
    EXPECT_FALSE(compare(result("z", {recorded("q", "d", 1)}), a, Scoring::Metric::charsSaved,
                         Scoring::DistractionCost::standard, options));
    // The reference's first record of an id is the one paired.
    const StrategyResult twice = result("r", {recorded("x", "d", 5), recorded("x", "d", 0)});
    const auto paired = compare(a, twice, Scoring::Metric::charsSaved, Scoring::DistractionCost::standard, options);
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(paired->n, 1);
    // "x" pairs with the 5, giving 1 - 5 = -4; the later record would give 1. "y" has no partner
    // and drops out, so n is 1.
    EXPECT_EQ(paired->delta, -4.0);
}

}  // namespace
}  // namespace murvel
