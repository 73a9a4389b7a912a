/*
 * Checks the gate that decides whether a run holds up against a baseline. Evaluation first refuses
 * pairs that cannot be compared (another corpus, split or case set), then adds findings for each
 * strategy shared by both runs and reports baseline strategies that are missing. Absolute floors,
 * loaded from JSON, judge the current run on its own. Findings are plain records of strategy,
 * metric, detail and outcome; a failed one makes the exit code 1, and rendering lists them above a
 * verdict. Details are compared as text, so a change of wording breaks these tests.
 */
#include "EvalKit/Reports/GateEvaluator.hpp"

#include "EvalKit/EvalError.hpp"
#include "ReportFixtures.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace murvel {
namespace {

using namespace reportfixtures;
using GateEvaluator::Finding;

const EvalRunner::Options quick{false, false, 200, 42};

// Twelve cases over four documents, three each, with identical savings and no unused characters.
// Without variation each paired difference between two such sets is the same, so intervals
// collapse to a single point, such as +0.00 [+0.00, +0.00] for equal arguments. The ids do not
// depend on saved, so sets with different values still pair completely.
std::vector<RecordedCase> cases(int saved) {
    std::vector<RecordedCase> out;
    for (int i = 0; i < 12; ++i) {
        out.push_back(recorded("c" + std::to_string(i), "d" + std::to_string(i % 4), saved, saved > 0, saved, saved));
    }
    return out;
}

std::vector<std::string> metrics(const GateEvaluator::Result& r) {
    std::vector<std::string> out;
    for (const Finding& f : r.findings) out.push_back(f.strategy + "/" + f.metric);
    return out;
}

TEST(GateEvaluator, ChangedCorpusIsTheOnlyFinding) {
    // The two hashes share their first eight characters, so the message shows the same prefix
    // twice; the comparison itself uses the full value.
    const RunArtifact baseline = run({strategy("raw", cases(3))}, "0123456789abcdef");
    const RunArtifact current = run({strategy("raw", cases(3))}, "0123456799999999");
    GateFloors floors;
    floors.strategy = "raw";
    // These floors would fail on their own corpus check, so a single finding proves that a changed
    // baseline corpus ends the evaluation early.
    floors.corpusSha256 = "x";
    const auto result = GateEvaluator::evaluate(current, baseline, std::nullopt, floors, quick);
    ASSERT_EQ(result.findings.size(), 1u);
    EXPECT_EQ(result.findings[0],
              (Finding{"-", "corpus",
                       "corpus changed since the baseline was recorded (01234567\u2026 \u2192 01234567\u2026); "
                       "re-record the baseline before gating",
                       false}));
    EXPECT_EQ(result.exitCode(), 1);
}

TEST(GateEvaluator, FindingsInOrderForEachExecution) {
    const RunArtifact baseline = run({strategy("raw", cases(3)), strategy("chain", cases(3), "predictor-chain")});
    RunArtifact current =
        run({strategy("raw", cases(3)), strategy("chain", cases(3), "predictor-chain"), strategy("new", cases(0))});
    // Exactly at the ceiling of 2500 ms, which is inclusive. Only the strategy run as
    // predictor-chain gets this finding; for raw, latency is informational.
    current.strategies[1].aggregate.generateLatencyMs.p95 = 2500;
    const auto result = GateEvaluator::evaluate(current, baseline, std::nullopt, std::nullopt, quick);
    // The strategy new has no counterpart in the baseline and produces no finding at all.
    EXPECT_EQ(metrics(result),
              (std::vector<std::string>{"raw/net_value", "raw/chars_saved", "raw/distraction_rate",
                                        "raw/false_fire_rate", "raw/latency_vs_baseline", "chain/net_value",
                                        "chain/chars_saved", "chain/distraction_rate", "chain/false_fire_rate",
                                        "chain/generate_p95_ms", "chain/latency_vs_baseline"}));
    EXPECT_TRUE(result.passed());
    // The finding passes as 0 lies above −0.30, even though the verdict says the sample is too
    // small to conclude anything: low power alone does not fail the gate.
    EXPECT_EQ(result.findings[0].detail,
              "+0.00 [+0.00, +0.00] vs baseline (bound must exceed -0.30, drop at most 0.10) \u2014 "
              "UNDERPOWERED \u2014 no conclusion");
    EXPECT_EQ(result.findings[2].detail, "0.0% \u2192 0.0% (+0.0pp, limit +3.0pp)");
    EXPECT_EQ(result.findings[4].detail,
              "0ms \u2192 0ms (engine time \u2014 informational; latency is enforced by --typing-latency against a "
              "cadence-derived budget)");
    EXPECT_EQ(result.findings[9].detail, "2500ms wall clock (ceiling 2500ms)");
    EXPECT_NE(result.findings[10].detail.find("(wall clock"), std::string::npos);
    EXPECT_EQ(result.render().rfind("  [PASS] raw \u00B7 net_value: +0.00 [+0.00", 0), 0u);
    EXPECT_TRUE(result.render().ends_with("\n\ngate: PASS"));
}

TEST(GateEvaluator, LimitsAtTheirEdges) {
    GateSpec spec;
    spec.headline = Scoring::Metric::charsSaved;
    StrategyResult before = strategy("raw", cases(3));
    StrategyResult after = strategy("raw", cases(3));
    before.aggregate.distractionRate = 0.10;
    after.aggregate.distractionRate = 0.13;  // exactly the limit
    after.aggregate.falseFireRate = 0.01;
    const auto findings = GateEvaluator::evaluate(after, before, spec, quick);
    ASSERT_EQ(findings.size(), 4u);  // one comparison finding when the headline is characters saved
    EXPECT_EQ(findings[0].metric, "chars_saved");
    EXPECT_TRUE(findings[0].passed);
    EXPECT_TRUE(findings[1].passed);
    EXPECT_FALSE(findings[2].passed);
    // The lower bound must exceed the limit strictly: 0 against a bound of 0 fails.
    spec.requireCiLowerBoundAbove = 0;
    EXPECT_FALSE(GateEvaluator::evaluate(after, before, spec, quick)[0].passed);
}

TEST(GateEvaluator, MissingStrategiesAndNoCommonCases) {
    const RunArtifact baseline = run({strategy("raw", cases(3)), strategy("gone", cases(3))});
    RunArtifact current = run({strategy("raw", cases(3))});
    const auto result = GateEvaluator::evaluate(current, baseline, std::nullopt, std::nullopt, quick);
    EXPECT_EQ(result.findings.back(), (Finding{"gone", "presence", "missing from this run", false}));
    const std::string text = result.render();
    EXPECT_TRUE(
        text.ends_with("budget)\n  [FAIL] gone \u00B7 presence: missing from this run\n\ngate: FAIL (1 breach)"))
        << text;
    // Sharing no case id leaves nothing to pair, which must fail rather than count as no change.
    const auto findings = GateEvaluator::evaluate(strategy("raw", {recorded("other", "d", 1, true, 1, 1)}),
                                                  baseline.strategies[0], GateSpec{}, quick);
    EXPECT_EQ(findings[0], (Finding{"raw", "net_value", "no cases in common with the baseline", false}));
}

// A baseline of another split or other cases is refused whichever way the numbers point.
TEST(GateEvaluator, RefusesABaselineOfAnotherSplitOrCaseSet) {
    const RunArtifact baseline = run({strategy("raw", cases(3))});
    // cases(0) is worse than the baseline; swapping the two runs below makes it an improvement.
    // Both directions must be refused.
    RunArtifact allSplit = run({strategy("raw", cases(0))});
    allSplit.run.corpus.split = "all";
    auto more = cases(0);
    // Twelve ids still match, so pairing would work; the extra thirteenth alone causes the
    // refusal.
    more.push_back(recorded("extra", "d9", 0, false, 0, 0));
    const RunArtifact moreCases = run({strategy("raw", more)});
    const std::pair<const RunArtifact*, Finding> refusals[] = {
        {&allSplit,
         {"-", "split",
          "split differs from the baseline's (dev \u2192 all); gate a run of the baseline's split or re-record the "
          "baseline",
          false}},
        {&moreCases,
         {"-", "cases", "cases differ from the baseline's (12 \u2192 13, 12 in common); re-record the baseline before gating",
          false}},
    };
    for (const auto& [current, finding] : refusals) {
        for (const bool reversed : {false, true}) {
            const auto result = reversed ? GateEvaluator::evaluate(baseline, *current, std::nullopt, std::nullopt, quick)
                                         : GateEvaluator::evaluate(*current, baseline, std::nullopt, std::nullopt, quick);
            ASSERT_EQ(result.findings.size(), 1u) << finding.metric;
            EXPECT_EQ(result.findings[0].metric, finding.metric);
            // The detail names the values in order, from baseline to current, so the text is
            // compared only for the unswapped direction.
            if (!reversed) {
                EXPECT_EQ(result.findings[0], finding);
            }
            EXPECT_EQ(result.exitCode(), 1);
        }
    }
}

TEST(GateEvaluator, NothingComparedIsAFailureNotAPass) {
    const RunArtifact empty = run({});
    const RunArtifact current = run({strategy("raw", cases(3))});
    auto result = GateEvaluator::evaluate(current, empty, std::nullopt, std::nullopt, quick);
    ASSERT_EQ(result.findings.size(), 1u);
    EXPECT_EQ(result.findings[0],
              (Finding{"-", "baseline", "the baseline has no strategies; nothing was compared", false}));
    EXPECT_EQ(result.render(),
              "  [FAIL] - \u00B7 baseline: the baseline has no strategies; nothing was compared\n\n"
              "gate: FAIL (1 breach)");
    result = GateEvaluator::evaluate(run({}), run({strategy("gone", cases(1))}), std::nullopt, std::nullopt, quick);
    EXPECT_EQ(result.findings.size(), 2u);
    EXPECT_EQ(result.findings[1].metric, "baseline");
    // A result without findings passes, which is why evaluation has to add a failing one itself
    // when there was nothing to compare.
    EXPECT_EQ(GateEvaluator::Result{}.render(), "\ngate: PASS");
}

TEST(GateEvaluator, SpecComesFromCallerThenBaselineThenBuiltIn) {
    RunArtifact baseline = run({strategy("raw", cases(3))});
    RunArtifact current = run({strategy("raw", cases(3))});
    current.gate = GateSpec{};
    // The current run's own gate must be ignored: if it were read, the detail would show −9.00.
    current.gate->requireCiLowerBoundAbove = -9;
    // Captures by reference, so each call sees the gate given to baseline since the last one.
    auto detail = [&](const std::optional<GateSpec>& spec) {
        return GateEvaluator::evaluate(current, baseline, spec, std::nullopt, quick).findings[0].detail;
    };
    EXPECT_NE(detail(std::nullopt).find("exceed -0.30"), std::string::npos);
    baseline.gate = GateSpec{};
    baseline.gate->requireCiLowerBoundAbove = -0.5;
    EXPECT_NE(detail(std::nullopt).find("exceed -0.50"), std::string::npos);
    GateSpec given;
    given.requireCiLowerBoundAbove = 0.25;
    EXPECT_NE(detail(given).find("exceed +0.25"), std::string::npos);
}

class GateFloorsFile : public ::testing::Test {
protected:
    std::string write(const std::string& text) {
        // The stream is a temporary, closed at the end of this statement, so the text is written
        // out before the path is handed to load.
        std::ofstream(path) << text;
        return path;
    }
    testing::TemporaryFolder folder{"murvel-floors"};
    // Must stay below folder: members are initialised in declaration order and this one reads
    // folder.
    std::string path = (folder / "floors.json").string();
};

TEST_F(GateFloorsFile, ReadsBothKeySpellings) {
    // Null and unknown keys are skipped: note and x leave no trace, and the result equals the
    // camel-case one.
    const GateFloors snake = GateFloors::load(write(
        R"({"strategy":"raw","corpus_sha256":"abc","min_net_value":1.5,"max_false_fire_rate":0.04,"note":null,"x":1})"));
    const GateFloors camel =
        GateFloors::load(write(R"({"strategy":"raw","corpusSha256":"abc","minNetValue":1.5,"maxFalseFireRate":0.04})"));
    EXPECT_EQ(snake, camel);
    EXPECT_EQ(snake.minNetValue, 1.5);
    EXPECT_FALSE(snake.minCharsSavedPerCase);
}

TEST_F(GateFloorsFile, ErrorsNameTheFieldAndQuoteNothing) {
    struct Case {
        const char* text;
        const char* field;
    } cases[] = {
        {R"({"corpus_sha256":"abc"})", "\"strategy\""},
        {R"({"strategy":"raw","corpus_sha256":7})", "\"corpus_sha256\""},
        {R"({"strategy":"raw","corpus_sha256":"abc","min_net_value":"secret words"})", "\"min_net_value\""},
        {R"({"strategy":"raw","corpus_sha256":"abc","max_distraction_rate":1e999})",
         "a number at line 1, column 68 is out of range"},
    };
    // The number 1e999 fills columns 64 to 68, so the reported column is its last character. A
    // wrong type, by contrast, is reported by field name, without the offending value.
    for (const Case& c : cases) {
        try {
            GateFloors::load(write(c.text));
            ADD_FAILURE() << c.text;
        } catch (const EvalFileError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.field), std::string::npos) << message;
            EXPECT_NE(message.find(path), std::string::npos) << message;
            EXPECT_EQ(message.find("secret"), std::string::npos) << message;
        }
    }
    EXPECT_THROW(GateFloors::load(path + ".absent"), EvalFileError);
}

TEST(GateFloors, FindingsAtTheirLimits) {
    RunArtifact current = run({strategy("raw", cases(3))});
    current.strategies[0].aggregate.netValue = 1.5;
    current.strategies[0].aggregate.falseFireRate = 0.041;
    current.strategies[0].aggregate.distractionRate = 0.2;
    GateFloors floors;
    floors.strategy = "raw";
    floors.corpusSha256 = current.run.corpus.sha256;
    // Only limits that are set produce findings; here none is.
    EXPECT_TRUE(floors.evaluate(current).empty());
    floors.minNetValue = 1.5;
    floors.maxFalseFireRate = 0.04;
    floors.maxDistractionRate = 0.2;
    // Limits are inclusive: 1.5 meets the floor of 1.5 and 0.2 the ceiling of 0.2, while 0.041
    // exceeds 0.04.
    EXPECT_EQ(floors.evaluate(current),
              (std::vector<Finding>{{"raw", "floor_net_value", "1.500 (floor 1.500)", true},
                                    {"raw", "ceiling_false_fire_rate", "4.1% (ceiling 4.0%)", false},
                                    {"raw", "ceiling_distraction_rate", "20.0% (ceiling 20.0%)", true}}));
    floors.strategy = "gone";
    EXPECT_EQ(floors.evaluate(current),
              (std::vector<Finding>{{"gone", "floors", "floored strategy missing from this run", false}}));
    // The strategy is still gone, yet the first finding is about the corpus, so that check comes
    // before the lookup of the strategy.
    floors.corpusSha256 = "0123456789";
    EXPECT_EQ(
        floors.evaluate(current)[0].detail,
        "floors were set on corpus 01234567\u2026, this run used aaaaaaaa\u2026; re-set them from the new baseline");
}

}  // namespace
}  // namespace murvel
