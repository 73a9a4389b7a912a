/*
 * Checks the statistics used to compare two strategies on the same cases, where each pair belongs
 * to a cluster such as a document. Most of the first tests go through compare, which combines the
 * pieces. The later ones call the sign test, design effect, percentile, moments, Holm correction
 * and verdict alone, with values that can be worked out by hand.
 */
#include "EvalKit/PairedStats.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace murvel {
namespace {

using namespace PairedStats;

// With no data the result must stay neutral: both p-values are 1, the interval is zero and the
// smallest detectable effect is finite.
TEST(PairedStats, NoPairsGiveAnEmptyUnderpoweredResultWithoutInfinity) {
    const Comparison c = compare("a", {}, "b", {}, {}, "net_value", 1000, 5);
    EXPECT_TRUE(c.isEmpty());
    EXPECT_EQ(c.n, 0);
    EXPECT_EQ(c.clusters, 0);
    EXPECT_EQ(c.ci95Low, 0);
    EXPECT_EQ(c.ci95High, 0);
    EXPECT_EQ(c.pPermutation, 1);
    EXPECT_EQ(c.pSign, 1);
    EXPECT_EQ(c.designEffect, 1);
    EXPECT_FALSE(std::isinf(c.mde));
    EXPECT_TRUE(c.underpowered);
    EXPECT_EQ(c.verdict(), "UNDERPOWERED — no conclusion");
    EXPECT_EQ(c.resamples, 1000);
    EXPECT_EQ(c.seed, 5u);
}

TEST(PairedStats, IdenticalValuesAreTies) {
    const std::vector<double> v{1, 2, 3, 4};
    const Comparison c = compare("a", v, "b", v, {"d1", "d1", "d2", "d2"}, "chars_saved", 200, 1);
    EXPECT_EQ(c.wins, 0);
    EXPECT_EQ(c.losses, 0);
    EXPECT_EQ(c.ties, 4);
    EXPECT_EQ(c.delta, 0);
    EXPECT_EQ(c.ci95Low, 0);
    EXPECT_EQ(c.ci95High, 0);
    EXPECT_EQ(c.pSign, 1);
    EXPECT_EQ(c.pPermutation, 1);
    EXPECT_TRUE(c.underpowered);
}

TEST(PairedStats, DiscordantPairThresholdForPower) {
    // A large, consistent effect: with 29 discordant pairs still underpowered, with 30 not.
    for (const int count : {29, 30}) {
        std::vector<double> a(count), b(count, 0.0);
        std::vector<std::string> clusters(count);
        for (int i = 0; i < count; ++i) {
            // Differences cycle through 5, 6 and 7, so each pair is a win, and each has a cluster
            // of its own. Only the number of pairs can then decide about power.
            a[i] = 5 + (i % 3);
            clusters[i] = "doc" + std::to_string(i);
        }
        const Comparison c = compare("a", a, "b", b, clusters, "m", 500, 9);
        EXPECT_EQ(c.nDiscordant, count);
        EXPECT_EQ(c.underpowered, count == 29) << count;
        if (count == 30) {
            EXPECT_EQ(c.verdict(), "WIN");
            EXPECT_GT(c.ci95Low, 0);
        }
    }
}

TEST(PairedStats, ZeroResamples) {
    // The mean difference is 1.5, but without resamples there is no basis for an interval or a
    // permutation p-value, so both stay neutral.
    const Comparison c = compare("a", {1, 2}, "b", {0, 0}, {"x", "y"}, "m", 0, 3);
    EXPECT_EQ(c.ci95Low, 0);
    EXPECT_EQ(c.ci95High, 0);
    EXPECT_EQ(c.pPermutation, 1);
}

TEST(PairedStats, LargestSeedWrapsForThePermutationTest) {
    const std::vector<std::vector<double>> groups{{1, -2}, {3}, {0.5, 0.25}};
    const Comparison c =
        compare("a", {1, -2, 3, 0.5, 0.25}, "b", {0, 0, 0, 0, 0}, {"p", "p", "q", "r", "r"}, "m", 100, UINT64_MAX);
    // The permutation test uses the seed plus one, and the largest unsigned value plus one wraps
    // to 0. The groups are the differences by cluster, in order of first appearance.
    EXPECT_EQ(c.pPermutation, signFlipPValue(groups, c.delta, 100, 0));
    EXPECT_EQ(c.clusters, 3);
}

TEST(PairedStats, SameInputsGiveTheSameComparison) {
    const std::vector<double> a{1, 0, 3, 2, 5, 1}, b{0, 1, 1, 2, 2, 0};
    const std::vector<std::string> ids{"x", "y", "x", "z", "y", "z"};
    EXPECT_EQ(compare("a", a, "b", b, ids, "m", 300, 11), compare("a", a, "b", b, ids, "m", 300, 11));
}

TEST(PairedStats, SignTest) {
    // Five wins and no loss give 2 * (1/2)^5 = 0.0625. For three against three, doubling the tail
    // of 42/64 would exceed 1, so the result is capped.
    EXPECT_DOUBLE_EQ(signTestPValue(5, 0), 0.0625);
    EXPECT_EQ(signTestPValue(3, 3), 1);
    EXPECT_EQ(signTestPValue(0, 0), 1);
}

TEST(PairedStats, DesignEffect) {
    EXPECT_EQ(designEffect({{1}, {2}, {3}}), 1);
    // Values agree fully within clusters of two, so the effect is 1 + (2 - 1) * 1 = 2.
    // Single-value clusters, or just one cluster, give 1.
    EXPECT_DOUBLE_EQ(designEffect({{1, 1}, {3, 3}}), 2);
    EXPECT_EQ(designEffect({{1, 2, 3}}), 1);
}

TEST(PairedStats, PercentileAndMoments) {
    const std::vector<double> sorted{1, 2, 3, 4};
    // The result is an element of the sorted list. Interpolating would give 1.075 here, not 1.
    EXPECT_EQ(percentile(sorted, 0.025), 1);
    EXPECT_EQ(percentile(sorted, 0.975), 4);
    EXPECT_EQ(percentile({}, 0.5), 0);
    EXPECT_EQ(mean({}), 0);
    EXPECT_EQ(standardDeviation({3}), 0);
    // Squared deviations from 2.5 add up to 5 and are divided by n - 1 = 3. A single value would
    // mean dividing by zero, so it gives 0.
    EXPECT_DOUBLE_EQ(standardDeviation({1, 2, 3, 4}), std::sqrt(5.0 / 3.0));
}

TEST(PairedStats, HolmAdjustment) {
    // By rank, 0.01 * 3 = 0.03 and 0.03 * 2 = 0.06. The largest, 0.04 * 1, is raised to 0.06 so
    // that the adjusted values never fall. Results keep the input order.
    const auto adjusted = holmAdjusted({0.01, 0.04, 0.03});
    ASSERT_EQ(adjusted.size(), 3u);
    EXPECT_DOUBLE_EQ(adjusted[0], 0.03);
    EXPECT_DOUBLE_EQ(adjusted[1], 0.06);
    EXPECT_DOUBLE_EQ(adjusted[2], 0.06);
    EXPECT_EQ(holmAdjusted({0.2}), std::vector<double>{0.2});
}

TEST(PairedStats, Verdicts) {
    struct Case {
        bool underpowered;
        double low, high;
        const char* verdict;
    };
    // The first row has an interval entirely above zero, yet lack of power takes precedence over a
    // win. Otherwise a win or loss needs an interval that excludes zero.
    for (const Case& k : {Case{true, 1, 2, "UNDERPOWERED — no conclusion"}, Case{false, 0.1, 2, "WIN"},
                          Case{false, -2, -0.1, "LOSS"}, Case{false, -1, 1, "no significant difference"}}) {
        Comparison c;
        c.underpowered = k.underpowered;
        c.ci95Low = k.low;
        c.ci95High = k.high;
        EXPECT_EQ(c.verdict(), k.verdict);
    }
}

}  // namespace
}  // namespace murvel
