/*
 * Checks the report text piece by piece on small hand-built values, from padding single cells up
 * to a whole scoreboard. Most aggregates are filled in directly, so the expected strings follow
 * from numbers visible in the test and no generator runs. Several tests change one field of the
 * same object between checks to see a line appear or vanish, so the order of their statements
 * matters.
 */
#include "EvalKit/Reports/ReportRenderer.hpp"

#include "ReportFixtures.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

using namespace reportfixtures;

TEST(ReportRenderer, PadCutsAndFillsByCharacter) {
    struct Case {
        const char* text;
        std::size_t width;
        const char* expected;
    } cases[] = {
        {"afterSentence", 14, "afterSentence "},
        {"afterFunctionWord", 14, "afterFunction "},
        {"net\u03BB2", 9, "net\u03BB2    "},
        {"abcd", 4, "abc "},
        {"", 3, "   "},
        {"e\u0301te\u0301", 3, "e\u0301t "},  // combining marks count with their letter
    };
    for (const Case& c : cases) EXPECT_EQ(ReportRenderer::pad(c.text, c.width), c.expected) << c.text;
}

// Unlike text, a count that fills its column keeps its digits and pushes the rest of the row to
// the right: 10000 at width 5 still gets a space and takes six places.
TEST(ReportRenderer, CountsOfFiveDigitsAreNeverCut) {
    EXPECT_EQ(ReportRenderer::padCount(9999, 5), "9999 ");
    EXPECT_EQ(ReportRenderer::padCount(10000, 5), "10000 ");
    EXPECT_EQ(ReportRenderer::padCount(123456, 5), "123456 ");
    Scoring::Aggregate big;
    big.n = 12345;
    const std::string line = ReportRenderer::marked("OVERALL", big);
    EXPECT_NE(line.find("12345 0.00"), std::string::npos) << line;
}

TEST(ReportRenderer, HeaderRowTrailerDivider) {
    EXPECT_EQ(ReportRenderer::header(),
              "  group         n    saved/case netValue  net\u03BB2    cover   distract  1stTab  waste  gen p95");
    EXPECT_EQ(ReportRenderer::divider(), "  " + std::string(84, '-'));
    Scoring::Aggregate a;
    a.n = 9;
    a.charsSavedPerCase = 1.234;
    a.netValue = -0.001;
    a.netValueLambda2 = 0.5;
    a.coverage = 0.5;
    a.distractionRate = 0.125;
    a.firstChunkMatchRate = 1;
    a.wastedCharsPerShown = 3.5;
    a.generateLatencyMs.p95 = 120.4;
    // Values are rounded for display only. The exact halves go to the even neighbour, so 12.5%
    // prints as 12% and 3.5 as 4, while -0.001 keeps its sign as -0.00.
    EXPECT_EQ(ReportRenderer::row("afterFunctionWord", a),
              "  afterFunction 9    1.23       -0.00     0.50     50%     12%       100%    4      120ms"
              "  \u2190 9 cases, not a finding");
    // The small-sample note appears at 9 cases and is gone at 10. It is also left out at 0, where
    // there is nothing to warn about.
    a.n = 10;
    EXPECT_EQ(ReportRenderer::trailer(a), "");
    a.n = 0;
    EXPECT_EQ(ReportRenderer::trailer(a), "");
}

TEST(ReportRenderer, PreviewFlattensAndCuts) {
    EXPECT_EQ(ReportRenderer::preview("a\nb"), "a\u23CEb");
    // Exactly 60 characters pass unchanged. At 61 the text is cut to 60 and the ellipsis comes on
    // top, so the result has 61 characters.
    EXPECT_EQ(ReportRenderer::preview(std::string(60, 'x')), std::string(60, 'x'));
    EXPECT_EQ(ReportRenderer::preview(std::string(61, 'x')), std::string(60, 'x') + "\u2026");
}

TEST(ReportRenderer, ComparisonBlockLinesAndVerdicts) {
    RunArtifact r = run({strategy("a-very-long-strategy-name-here", {}), strategy("b", {})});
    // The comparison is filled in by hand, not computed, and its "a" matches no strategy in the
    // run; the block prints the names as they stand.
    PairedStats::Comparison c;
    c.a = "b";
    c.b = "a";
    c.metric = "net_value";
    c.n = 40;
    c.nDiscordant = 12;
    c.delta = 0.5;
    c.ci95Low = 0.1;
    c.ci95High = 0.9;
    c.mde = 0.25;
    c.pPermutation = 0.01;
    c.pSign = 0.02;
    c.underpowered = false;
    r.comparisons = {c};
    const std::string block = ReportRenderer::comparisonBlock(r);
    // The strategy name is cut to 21 characters and one space, which shows a column 22 wide.
    EXPECT_NE(block.find("\n  a-very-long-strategy- "
                         "  netValue   0.00   net\u03BB2   0.00   saved   0.00   saved-split   0.00\n"),
              std::string::npos)
        << block;
    // The interval from 0.10 to 0.90 lies wholly above zero, and the verdict expected for it is
    // WIN.
    EXPECT_NE(block.find("\n\nPaired comparisons (clustered by document):\n  b vs a  net_value: +0.50  [+0.10, +0.90]"
                         "  n=40 discordant=12  MDE=0.25  p=0.010 (sign 0.020)  \u2014 WIN\n      only 12 of 40 cases "
                         "discriminated \u2014 the rest produced identical output"),
              std::string::npos)
        << block;
    EXPECT_EQ(block.find("UNDERPOWERED"), std::string::npos);
    // With 12 discordant cases still recorded, lowering n from 40 to 29 makes the note about
    // identical output disappear.
    r.comparisons[0].n = 29;
    EXPECT_EQ(ReportRenderer::comparisonBlock(r).find("only 12"), std::string::npos);
    r.comparisons[0].underpowered = true;
    EXPECT_NE(ReportRenderer::comparisonBlock(r).find("  UNDERPOWERED \u2014 at least one metric"), std::string::npos);
    // Without comparisons the heading goes too, so no empty section is left.
    r.comparisons.clear();
    EXPECT_EQ(ReportRenderer::comparisonBlock(r).find("Paired"), std::string::npos);
}

TEST(ReportRenderer, ScoreboardOfARunWithoutStrategies) {
    RunArtifact r;
    r.run.model = {"org/model", "Model", std::nullopt};
    r.run.corpus = {"eval/corpus.json", std::string(64, 'a'), 1, "dev", 0};
    r.run.gitSha = "abc1234";
    r.run.gitDirty = true;
    // The fixed parts are printed even when there is nothing to tabulate. The cache setting is
    // left at its default, which the text reports as NO, and the unset base-model flag adds
    // nothing to the model line.
    EXPECT_EQ(ReportRenderer::scoreboard(r, {}),
              "Murvel eval \u2014 Model  [org/model]\n"
              "Corpus: eval/corpus.json  v1  0 cases  split=dev\n"
              "Commit: abc1234 (dirty)   cache reset per case: NO \u2014 results are order-dependent\n"
              "\n"
              "Headline \u2014 net value (saved \u2212 cost of grey text not taken), with the flat-\u03BB\n"
              "  legacy column, raw chars saved, and the pre-punctuation-attach saved column beside it.\n"
              "  None of the four is blended:\n"
              "\n");
}

TEST(ReportRenderer, ScoreboardSectionsFailuresAndMissedLine) {
    StrategyResult s = strategy("raw", {recorded("c1", "d1", 0, true, 5, 0), recorded("c2", "d2", 3, true, 3, 3)});
    s.config.temperature = 0.3f;
    s.config.maxTokens = 16;
    s.byDomain["email"].n = 2;
    // A domain row needs both an aggregate here and an entry in the list passed to the scoreboard.
    // "hidden" lacks the second and "absent" the first, so neither is printed.
    s.byDomain["hidden"].n = 2;
    // Failures are sorted by falling count, ties by name, and only five are printed: the three
    // kinds with 3 come out as chatty, controlToken, multiline, and divergedLate with 1 is
    // dropped.
    s.failures = {{"chatty", 3},       {"empty", 4},        {"multiline", 3},
                  {"controlToken", 3}, {"echoedPrefix", 2}, {"divergedLate", 1}};
    // Same case ids as the first strategy. Nothing is saved on c1 by either, while c2 is saved by
    // "raw", which gives the 1/2 expected below.
    StrategyResult t = strategy("other", {recorded("c1", "d1", 0, false, 0, 0), recorded("c2", "d2", 0, false, 0, 0)});
    t.config.repetitionPenalty = 1.1f;
    RunArtifact r = run({s, t});
    const std::string text = ReportRenderer::scoreboard(r, {"email", "absent"});
    EXPECT_NE(text.find("=== raw === [raw, generator, accept=chunked, temp 0.3, maxTokens 16]\n"), std::string::npos);
    EXPECT_NE(text.find("temp 0.0, maxTokens 0, repPenalty 1.1]"), std::string::npos);
    EXPECT_NE(text.find("\n  email         2 "), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_EQ(text.find("absent"), std::string::npos);
    EXPECT_NE(text.find("  failures: empty 4  chatty 3  controlToken 3  multiline 3  echoedPrefix 2\n"),
              std::string::npos);
    EXPECT_NE(
        text.find("\n\nMissed by every strategy: 1/2 (50%) \u2014 the ceiling here is the model, not the prompt."),
        std::string::npos);
    EXPECT_EQ(text.back(), '.');
    // One strategy alone yields no such line, although it missed c1 as well.
    EXPECT_FALSE(ReportRenderer::unanimouslyMissed(run({s})));
}

}  // namespace
}  // namespace murvel
