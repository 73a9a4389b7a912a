/*
 * Checks the cost model in which a strategy's net value is a straight line in λ: characters saved
 * minus λ times distraction. Cases are averaged into a line, whose zero gives the break-even λ;
 * two lines give a crossover, and resampling documents gives an interval around the break-even.
 * The renderer turns these into text, and the last test follows two strategies through the whole
 * block.
 */
#include "EvalKit/Reports/CostSensitivity.hpp"
#include "EvalKit/Reports/ReportRenderer.hpp"

#include "ReportFixtures.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace murvel {
namespace {

using namespace reportfixtures;
using CostSensitivity::BreakEven;
using CostSensitivity::Line;

TEST(CostSensitivity, UnitDistractionAndBreakEven) {
    // Unused shown characters over K, capped at 1: (10 − 4) / 40 = 0.15, while 60 / 40 = 1.5
    // becomes 1. A case that showed nothing costs 0.
    EXPECT_DOUBLE_EQ(CostSensitivity::unitDistraction(recorded("a", "d", 0, true, 10, 4), 40), 0.15);
    EXPECT_DOUBLE_EQ(CostSensitivity::unitDistraction(recorded("a", "d", 0, true, 60, 0), 40), 1);
    EXPECT_DOUBLE_EQ(CostSensitivity::unitDistraction(recorded("a", "d", 0, false, 60, 0), 40), 0);
    EXPECT_DOUBLE_EQ(CostSensitivity::unitDistraction(recorded("a", "d", 4, true, 4, 4), 40), 0);
    EXPECT_EQ((Line{3, 0.5, 40, 1}.breakEven()), BreakEven::at(6));
    EXPECT_EQ((Line{0, 0.5, 40, 1}.breakEven()), BreakEven::neverBetter());
    EXPECT_EQ((Line{2, 0, 40, 1}.breakEven()), BreakEven::alwaysBetter());
    EXPECT_EQ(ReportRenderer::lambdaText(6), "6.00");
    EXPECT_EQ(ReportRenderer::lambdaText(123.4), "123");
    // The format is chosen before rounding: 99.999 is below 100 and keeps two decimals, so it
    // prints as 100.00.
    EXPECT_EQ(ReportRenderer::lambdaText(99.999), "100.00");
    EXPECT_EQ(ReportRenderer::lambdaText(0), "none");
    EXPECT_EQ(ReportRenderer::lambdaText(std::numeric_limits<double>::infinity()), "\u221E");
}

TEST(CostSensitivity, CrossingSentences) {
    const auto sentence = [](Line a, Line b) {
        return ReportRenderer::crossingSentence(CostSensitivity::crossover(a, "x", b, "y"));
    };
    // Setting 3 − λ equal to 1 gives λ = 2; below it the greater saving leads, above it the line
    // without distraction.
    EXPECT_EQ(sentence({3, 1, 40, 1}, {1, 0, 40, 1}), "x ahead for \u03BB < 2.00, then y");
    EXPECT_EQ(sentence({1, 2, 40, 1}, {2, 1, 40, 1}),
              "y is ahead at every \u03BB \u2265 0 \u2014 dominates on both axes (lines meet at \u03BB=-1.00)");
    EXPECT_EQ(sentence({3, 1, 40, 1}, {2, 1, 40, 1}),
              "x is ahead at every \u03BB (same distraction, so the lines never meet)");
    EXPECT_EQ(sentence({2, 1, 40, 1}, {2, 1, 40, 1}), "x and y are identical at every \u03BB");
    // Equal savings meet at zero. The sign comes from the division: 0 / (1 − 2) is negative zero,
    // 0 / (2 − 1) is positive.
    EXPECT_EQ(sentence({2, 1, 40, 1}, {2, 2, 40, 1}), "neither ahead for \u03BB < -0.00, then x");
    EXPECT_EQ(sentence({2, 2, 40, 1}, {2, 1, 40, 1}), "neither ahead for \u03BB < 0.00, then y");
}

TEST(CostSensitivity, IntervalResamplesDocuments) {
    std::vector<RecordedCase> cases{recorded("a", "d1", 4, true, 8, 4), recorded("b", "d2", 2, true, 2, 2),
                                    recorded("c", "d3", 0, true, 20, 0)};
    const auto ci = CostSensitivity::breakEvenCI(cases, 40, 10000, 42);
    ASSERT_TRUE(ci);
    EXPECT_LE(ci->low, ci->high);
    EXPECT_EQ(ci, CostSensitivity::breakEvenCI(cases, 40, 10000, 42));
    EXPECT_FALSE(CostSensitivity::breakEvenCI({cases[0]}, 40, 10000, 42));  // one document
    // No resample: no interval, and no division by zero or read past the end.
    EXPECT_FALSE(CostSensitivity::breakEvenCI(cases, 40, 0, 42));
    EXPECT_FALSE(CostSensitivity::breakEvenCI(cases, 40, -5, 42));
    const std::vector<RecordedCase> silentWins{recorded("a", "d1", 4, true, 4, 4), recorded("b", "d2", 2, true, 2, 2)};
    // Both cases use all they show, so distraction is 0 in each resample and even the lower bound
    // is infinite.
    const auto infinite = CostSensitivity::breakEvenCI(silentWins, 40, 10000, 42);
    ASSERT_TRUE(infinite);
    EXPECT_EQ(infinite->low, std::numeric_limits<double>::infinity());
}

TEST(CostSensitivity, BlockOfTwoStrategies) {
    const RunArtifact r =
        run({strategy("reference", {recorded("a", "d1", 4, true, 8, 4), recorded("b", "d2", 0, false, 0, 0)}),
             strategy("a-strategy-name-that-is-long", {})});
    const std::string block = ReportRenderer::sensitivityBlock(r, 1000);
    EXPECT_EQ(
        block.substr(0, block.find('\n')),
        "Cost sensitivity \u2014 netValue(\u03BB) = saved \u2212 \u03BB\u00B7distraction is a straight line, so no");
    EXPECT_NE(block.find("picked \u03BB=2.00 correctly"), std::string::npos);
    EXPECT_NE(block.find("\n  strategy              saved   distract  \u03BB*      95% CI            K=20    K=40    "
                         "K=80    \n  " +
                         std::string(90, '-') + "\n"),
              std::string::npos)
        << block;
    // Means over two cases: saved 4 / 2 = 2.00, distraction 0.1 / 2 = 0.05, ratio 40. A resample
    // that draws only d2 has no savings, hence none as the lower bound; one that includes d1 keeps
    // the ratio of 40.
    EXPECT_NE(
        block.find("\n  reference             2.00    0.05      40.00   [none, 40.00]     20.00   40.00   80.00   "),
        std::string::npos)
        << block;
    EXPECT_NE(
        block.find("\n  a-strategy-name-that- 0.00    0.00      none    \u2014                 none    none    none    "
                   "\n\n  Where each strategy swaps places with reference:\n    "),
        std::string::npos)
        << block;
    EXPECT_EQ(ReportRenderer::sensitivityBlock(run({}), 10000), "");
    EXPECT_EQ(ReportRenderer::sensitivityBlock(r, 0).find("["), std::string::npos);
}

}  // namespace
}  // namespace murvel
