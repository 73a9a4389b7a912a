/*
 * Exercises comparing two recorded runs, rescoring a run against a corpus, and writing and reading
 * run files. A comparison takes two specs, loads both files, checks that corpus and split agree
 * and then pairs cases by id. Rescoring works in place: matched cases get fresh scores, unmatched
 * ones stay as recorded, and the aggregates are rebuilt under the gate's distraction cost. Some
 * tests build later inputs by changing an earlier run, so their steps cannot be reordered freely.
 */
#include "EvalKit/EvalError.hpp"
#include "EvalKit/Reports/ArtifactCompare.hpp"
#include "EvalKit/Reports/ReportRenderer.hpp"
#include "EvalKit/StrategySummary.hpp"

#include "ReportFixtures.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace murvel {
namespace {

using namespace reportfixtures;
using ArtifactCompare::Spec;
using Kind = ArtifactCompare::Error::Kind;

const EvalRunner::Options quick{false, false, 100, 42};

// Runs f and returns the kind of the comparison error it throws. Other exception types pass
// through and fail the calling test. If nothing is thrown, ADD_FAILURE has already failed the
// test, so the returned kind is only a filler, even for a caller that expects noOverlappingCases.
Kind kindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ArtifactCompare::Error& e) {
        return e.kind;
    }
    ADD_FAILURE() << "no error";
    return Kind::noOverlappingCases;
}

TEST(ArtifactCompare, ParsesAtTheLastColon) {
    EXPECT_EQ(Spec::parse("recordings/phase4-qwen.json:raw-wide"), (Spec{"recordings/phase4-qwen.json", "raw-wide"}));
    EXPECT_EQ(Spec::parse("c:/runs/a.json:raw"), (Spec{"c:/runs/a.json", "raw"}));
    EXPECT_EQ(kindOf([] { Spec::parse("no-colon"); }), Kind::missingStrategySeparator);
    // An empty path counts as a missing separator, while an empty strategy has a kind of its own.
    EXPECT_EQ(kindOf([] { Spec::parse(":raw"); }), Kind::missingStrategySeparator);
    EXPECT_EQ(kindOf([] { Spec::parse("a.json:"); }), Kind::emptyStrategy);
    try {
        Spec::parse("x");
    } catch (const ArtifactCompare::Error& e) {
        EXPECT_STREQ(
            e.what(),
            "Could not parse `--compare x`. Expected `path:strategy` (e.g. recordings/phase4-qwen.json:raw-wide).");
    }
    // The count is checked before a file is opened; otherwise loading the nonexistent a would
    // throw EvalFileError, which kindOf does not catch.
    EXPECT_EQ(kindOf([] { ArtifactCompare::run({Spec{"a", "b"}}, quick); }), Kind::needExactlyTwo);
    EXPECT_STREQ(ArtifactCompare::Error::needExactlyTwo(3).what(),
                 "`--compare` needs exactly two `path:strategy` arguments (got 3).");
    EXPECT_STREQ(ArtifactCompare::Error::unknownStrategy("x", "f.json", {}).what(),
                 "Recording f.json has no strategy named \u201Cx\u201D. Strategies in this file: (none).");
    // Hashes are cut to 12 characters for display. One that is shorter is shown whole, still
    // followed by the ellipsis.
    EXPECT_STREQ(ArtifactCompare::Error::corpusMismatch("0123456789abcdef", "short").what(),
                 "Corpus SHA mismatch (0123456789ab\u2026 vs short\u2026). Comparing recordings of different corpora "
                 "would pair unrelated cases.");
}

class RunFiles : public ::testing::Test {
protected:
    std::string path(const std::string& name) { return (folder / name).string(); }
    testing::TemporaryFolder folder{"murvel-reports"};
};

TEST_F(RunFiles, ComparesTwoRecordings) {
    std::vector<RecordedCase> cases;
    for (int i = 0; i < 6; ++i)
        cases.push_back(recorded("c" + std::to_string(i), "d" + std::to_string(i % 3), i, true, 6, i));
    RunArtifact a = run({strategy("raw-wide", cases), strategy("as-shipped", cases)});
    a.run.model = {"org/a", "Model A", std::nullopt};
    a.write(path("a.json"));
    RunArtifact b = a;
    b.run.model = {"org/b", "Model B", std::nullopt};
    // Only c0 to c3 remain in b, so four of the six ids overlap and n must be 4.
    b.strategies[0] = strategy("raw-wide", {cases.begin(), cases.begin() + 4});
    b.write(path("b.json"));
    const auto result =
        ArtifactCompare::run({Spec{path("a.json"), "raw-wide"}, Spec{path("b.json"), "raw-wide"}}, quick);
    ASSERT_EQ(result.artifact.comparisons.size(), 4u);
    EXPECT_EQ(result.artifact.comparisons[0].n, 4);
    EXPECT_FALSE(result.artifact.gate);
    const std::string text = ReportRenderer::crossArtifact(result);
    EXPECT_EQ(text.substr(0, text.find("\n\nHeadline")),
              "Murvel cross-artifact compare \u2014 paired by case id, clustered by document.\n"
              "  Delta is mean(a) \u2212 mean(b). First `--compare` is a, second is b.\n"
              "  a: " +
                  path("a.json") +
                  "  raw-wide  [Model A]  [org/a]\n"
                  "  b: " +
                  path("b.json") +
                  "  raw-wide  [Model B]  [org/b]\n"
                  "  corpus sha=" +
                  std::string(64, 'a') + "  split=dev  overlapping n=4");
    EXPECT_NE(text.find("\n\nCost sensitivity"), std::string::npos);
    // Two strategies of one file pair every case.
    EXPECT_EQ(ArtifactCompare::run({Spec{path("a.json"), "raw-wide"}, Spec{path("a.json"), "as-shipped"}}, quick)
                  .artifact.comparisons[0]
                  .n,
              6);

    EXPECT_EQ(kindOf([&] {
                  ArtifactCompare::run({Spec{path("a.json"), "nope"}, Spec{path("b.json"), "raw-wide"}}, quick);
              }),
              Kind::unknownStrategy);
    b.run.corpus.split = "test";
    b.write(path("test.json"));
    EXPECT_EQ(kindOf([&] {
                  ArtifactCompare::run({Spec{path("a.json"), "raw-wide"}, Spec{path("test.json"), "raw-wide"}}, quick);
              }),
              Kind::splitMismatch);
    // b still has the split set above, so this file differs in both split and corpus. The expected
    // kind shows that the corpus is checked first.
    b.run.corpus.sha256 = std::string(64, 'b');
    b.write(path("other.json"));
    EXPECT_EQ(kindOf([&] {
                  ArtifactCompare::run({Spec{path("a.json"), "raw-wide"}, Spec{path("other.json"), "raw-wide"}}, quick);
              }),
              Kind::corpusMismatch);
    // Corpus and split still match a, so the run gets past those checks and fails only when no id
    // pairs up.
    RunArtifact disjoint = a;
    for (RecordedCase& c : disjoint.strategies[0].cases) c.id += "-x";
    disjoint.write(path("disjoint.json"));
    EXPECT_EQ(
        kindOf([&] {
            ArtifactCompare::run({Spec{path("a.json"), "raw-wide"}, Spec{path("disjoint.json"), "raw-wide"}}, quick);
        }),
        Kind::noOverlappingCases);
    EXPECT_THROW(ArtifactCompare::run({Spec{path("absent.json"), "raw"}, Spec{path("a.json"), "raw"}}, quick),
                 EvalFileError);
}

EvalCase corpusCase(std::string id, std::string gold) {
    EvalCase c;
    c.id = std::move(id);
    c.documentID = "d";
    c.domain = "email";
    c.prefix = "Thanks for the ";
    c.gold = std::move(gold);
    return c;
}

TEST(Rescore, ScoresRecordedSuggestionsAgainstTheCurrentCorpus) {
    RecordedCase a = recorded("a", "d", 0, true, 4, 0);
    a.suggestion = "help";
    a.failure = FailureTriage::Kind::divergedEarly;
    RecordedCase gone = recorded("gone", "d", 3, true, 3, 3);
    RunArtifact r = run({strategy("raw", {a, gone}), strategy("empty", {})});
    r.gate = GateSpec{};
    r.gate->distractionCost = {1.0, 10};
    const RunMeta meta = r.run;
    // Two corpus cases share the id a, and the first one counts: its gold matches the suggestion
    // help and saves 3, where other would save nothing. The id gone is not in the corpus.
    const auto summaries = r.rescore({corpusCase("a", "help"), corpusCase("a", "other")}, quick);
    ASSERT_EQ(summaries.size(), 2u);
    // Two recorded cases, one matched and one not. The old mean is (0 + 3) / 2 = 1.5; the new one
    // is (3 + 3) / 2 = 3.0, as the unmatched case keeps its recorded 3.
    EXPECT_EQ(summaries[0], (RunArtifact::RescoreSummary{"raw", 2, 1, 1.5, 3.0}));
    EXPECT_DOUBLE_EQ(summaries[0].delta(), 1.5);
    EXPECT_EQ(summaries[1], (RunArtifact::RescoreSummary{"empty", 0, 0, 0, 0}));
    const RecordedCase& now = r.strategies[0].cases[0];
    EXPECT_EQ(now.charsSaved, 3);
    EXPECT_EQ(now.charsSavedSplitPunctuation, 3);
    EXPECT_FALSE(now.failure);  // a fresh classification replaces the recorded one
    EXPECT_EQ(r.strategies[0].cases[1], gone);
    EXPECT_FALSE(r.strategies[0].cases[1].charsSavedSplitPunctuation);
    EXPECT_EQ(r.strategies[0].aggregate.n, 2);
    EXPECT_EQ(r.strategies[0].byDomain.at("email").n, 2);
    EXPECT_EQ(r.strategies[1].aggregate, Scoring::Aggregate::empty);
    EXPECT_EQ(r.run, meta);
    EXPECT_EQ(r.comparisons.size(), 0u);  // the second strategy pairs no case
}

TEST(Rescore, BreakdownsAreUnderTheGateCostToo) {
    RunArtifact r = run({strategy("raw", {recorded("wasted", "d", 0, true, 20, 0)})});
    r.gate = GateSpec{};
    r.gate->distractionCost = {3.0, 10};
    // With an empty corpus no case is rescored, yet the aggregates are still rebuilt, now under
    // the gate's cost.
    r.rescore({}, quick);
    const StrategyResult& s = r.strategies[0];
    const std::vector<Scoring::ScoredCase> scored{EvalRunner::scoredCase(s.cases[0])};
    const Scoring::Aggregate underGate = Scoring::aggregate(scored, {3.0, 10});
    // Precondition of the checks below: if both costs gave the same net value, a breakdown built
    // under the standard cost would pass unnoticed.
    ASSERT_NE(underGate.netValue, Scoring::aggregate(scored, Scoring::DistractionCost::standard).netValue);
    EXPECT_EQ(s.aggregate, underGate);
    EXPECT_EQ(s.byDomain.at("email"), underGate);
    EXPECT_EQ(s.byCaretType.at(std::string(CaretTypes::rawValue(CaretType::wordStart))), underGate);
    EXPECT_EQ(s.byDifficulty.at(std::string(difficultyName(Difficulty::open))), underGate);
}

TEST_F(RunFiles, NeverWritesARunTheReaderRefuses) {
    RunArtifact r = run({strategy("raw", {recorded("a", "d", 1, true, 1, 1)})});
    r.write(path("run.json"));
    // Read inside a lambda so that the stream is closed before the same path is written again.
    const std::string before = [&] {
        std::ifstream in(path("run.json"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // JSON has no infinity, so this run could not be read back. The write must fail before the old
    // file is touched.
    r.strategies[0].config.temperature = std::numeric_limits<float>::infinity();
    EXPECT_THROW(r.write(path("run.json")), EvalFileError);
    std::ifstream in(path("run.json"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);  // the old run is intact
    EXPECT_NO_THROW(RunArtifact::load(path("run.json")));
}

TEST(RunFileNumbers, OverflowingFloatsAreRefusedNamingTheField) {
    RunArtifact r = run({strategy("raw", {})});
    std::string text = r.encoded();
    const std::size_t at = text.find("\"temperature\" : ");
    ASSERT_NE(at, std::string::npos);
    // Takes the key and its number up to the comma, so the replacement swaps the whole value
    // whatever was encoded.
    const std::string key = text.substr(at, text.find(',', at) - at);
    // 1e39 fits a double but exceeds the float maximum of about 3.4e38, while 1e999 overflows a
    // double too.
    for (const char* value : {"1e39", "-1e39", "1e999"}) {
        std::string bad = text;
        bad.replace(bad.find(key), key.size(), std::string("\"temperature\" : ") + value);
        try {
            RunArtifact::decode(bad, "run file x.json");
            ADD_FAILURE() << value << " was accepted";
        } catch (const EvalFileError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("run file x.json"), std::string::npos) << message;
            // Either form is accepted: the field path when the number parses but does not fit a
            // float, or a line position when parsing itself fails.
            EXPECT_TRUE(message.find("strategies[0].config.temperature") != std::string::npos ||
                        message.find("line ") != std::string::npos)
                << message;
        }
    }
    // Malformed text is located, never quoted.
    EXPECT_THROW(RunArtifact::decode("{\"schema_version\": \"private words\"}", "run file y.json"), EvalFileError);
    try {
        RunArtifact::decode("{\"schema_version\": 4, \"run\": private words}", "run file y.json");
    } catch (const EvalFileError& error) {
        EXPECT_EQ(std::string(error.what()).find("private"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace murvel
