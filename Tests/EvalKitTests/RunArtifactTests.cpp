/*
 * Takes run files through encoding, writing, loading and re-encoding, then damages them in single
 * places to see that the error names the field. Most tests start from one sample run whose two
 * strategies share the same two cases. Loading recomputes the length-scaled columns from the
 * cases, so the sample does the same before it is returned; otherwise a run read back would not
 * equal the one written. The last tests cover gate defaults, memory rounding and the date form.
 */
#include "EvalKit/RunArtifact.hpp"

#include "EvalKit/EvalError.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

namespace murvel {
namespace {

// The constructor takes its fields by position, so a change in their order has to be followed
// here. The document id is built from the domain, which puts cases of one domain in the same
// document.
RecordedCase recorded(std::string id, std::string domain, CaretType type, Scoring::CaseOutcome outcome) {
    RecordedCase c(id, "doc-" + domain, domain, type, Difficulty::open, false, std::string(64, 'a'), 120, "raw text",
                   "suggestion", std::nullopt, outcome, std::nullopt, 12.5, 80.25, 4, std::nullopt, std::nullopt,
                   std::nullopt);
    return c;
}

RunArtifact sampleRun() {
    RunArtifact run;
    run.run.id = "2024-05-01T09-30-00Z-Qwen2.5-0.5B";
    run.run.startedAt = *parseIsoDate("2024-05-01T09:30:00Z");
    run.run.gitSha = "abc1234";
    run.run.gitDirty = true;
    run.run.host = {16, "Debian GNU/Linux 12 (bookworm)"};
    run.run.model = {"mlx-community/Qwen2.5-0.5B-Instruct-4bit", "Qwen 2.5 0.5B", std::nullopt};
    run.run.corpus = {"eval/corpus.json", std::string(64, 'f'), 1, "dev", 3};
    run.run.promptCacheResetPerCase = false;

    StrategyResult s;
    s.name = "shipped";
    s.promptBuilder = "shipped";
    s.config.maxTokens = 20;
    s.config.temperature = 0;
    s.config.topP = 1;
    s.config.repetitionPenalty = 1.1f;
    s.config.seed = 42;
    s.config.stopStrings = {"\n", "<|im_end|>"};
    s.acceptMode = Scoring::AcceptMode::chunked;
    s.execution = "predictor-chain";
    RecordedCase first = recorded("mail-1#9", "Email", CaretType::afterSentence, {true, 5, 1, 10, 50, false, true, 4});
    // The optional fields are set on this case only, so the sample covers both present and absent
    // values.
    first.source = "mlx";
    first.failure = FailureTriage::Kind::divergedLate;
    first.tokenLogprobs = std::vector<double>{-0.5, -0.25};
    first.tokenMargins = std::vector<double>{1.5, 0.75};
    RecordedCase second = recorded("mail-1#58", "Email", CaretType::wordStart, Scoring::CaseOutcome::abstained);
    second.error = "generation failed";
    s.cases = {first, second};
    // The figures follow from the two cases: 1 shown of 2 is 0.5 coverage, 5 saved over 2 is 2.5,
    // 4 over 2 is 2 for split punctuation, and 50 characters offered with 10 accepted leave 40
    // wasted.
    s.aggregate.n = 2;
    s.aggregate.shown = 1;
    s.aggregate.generationErrors = 1;
    s.aggregate.coverage = 0.5;
    s.aggregate.charsSavedPerCase = 2.5;
    s.aggregate.netValue = 1.5;
    s.aggregate.wastedCharsPerShown = 40;
    s.aggregate.charsSavedPerCaseSplitPunctuation = 2;
    s.aggregate.promptLatencyMs = {12.5, 12.5};
    s.byDomain["Email"] = s.aggregate;
    // This row starts with the totals of both cases although only the first has this caret type,
    // so recomputing changes its net value.
    s.byCaretType["afterSentence"] = s.aggregate;
    s.byDifficulty["open"] = s.aggregate;
    s.failures["divergedLate"] = 1;
    run.strategies = {s};
    // The first strategy was copied into the run, so the same object can be altered for the
    // second. It keeps the cases and loses the two optional settings, which brings absent config
    // keys into the file.
    s.name = "raw";
    s.execution = "generator";
    s.config.repetitionPenalty.reset();
    s.config.seed.reset();
    run.strategies.push_back(s);

    run.comparisons.push_back(
        PairedStats::compare("shipped", {5, 0, 3}, "raw", {4, 0, 0}, {"a", "a", "b"}, "net_value", 200, 7));
    // Present but with default values; tests that need another cost change it through this member.
    run.gate = GateSpec{};
    // What the runner writes is consistent with its own cases.
    run.recomputeLengthScaledColumns();
    return run;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RunArtifact, WrittenAndReadBackIsIdenticalByteForByte) {
    const RunArtifact run = sampleRun();
    const std::string bytes = run.encoded();
    const RunArtifact read = RunArtifact::decode(bytes, "run.json");
    // Equal structures alone would not show that formatting and key order are stable, so the text
    // is compared as well.
    EXPECT_EQ(read, run);
    EXPECT_TRUE(read.encoded() == bytes);

    const testing::TemporaryFolder folder("murvel-run");
    const auto path = (folder / "run.json").string();
    run.write(path);
    const RunArtifact loaded = RunArtifact::load(path);
    EXPECT_TRUE(loaded.encoded() == slurp(path));
    EXPECT_TRUE(loaded == run);
}

TEST(RunArtifact, FileUsesSnakeCaseKeysAndLeavesAbsentFieldsOut) {
    const std::string text = sampleRun().encoded();
    EXPECT_NE(text.find("\"path\" : \"eval/corpus.json\""), std::string::npos);
    EXPECT_NE(text.find("\"id\" : \"mlx-community/Qwen2.5-0.5B-Instruct-4bit\""), std::string::npos);
    // Widened to a double, 1.1f would print as 1.10000002 and more digits. The comma after 1.1
    // shows that the number ends there.
    EXPECT_NE(text.find("\"repetition_penalty\" : 1.1,"), std::string::npos);
    EXPECT_NE(text.find("\"started_at\" : \"2024-05-01T09:30:00Z\""), std::string::npos);
    EXPECT_NE(text.find("\"Email\" : {"), std::string::npos);
    EXPECT_NE(text.find("\"afterSentence\" : {"), std::string::npos);
    EXPECT_NE(text.find("\"ci95_low\""), std::string::npos);
    EXPECT_NE(text.find("\"max_generate_p95_milliseconds\""), std::string::npos);
    // The sample leaves this flag unset, and an unset optional drops its key instead of writing
    // null.
    EXPECT_EQ(text.find("is_base_model"), std::string::npos);
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    // Searching the whole text works because the sample holds only finite numbers; a NaN in a
    // list, for one, would be written as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST(RunArtifact, MinimalRunHasTheExactFileLayout) {
    RunArtifact minimal;
    minimal.run.startedAt = *parseIsoDate("2024-05-01T09:30:00Z");
    minimal.run.model.isBaseModel = true;
    // The literal fixes the layout byte for byte: sorted keys, two-space indent, a space on both
    // sides of the colon, no newline at the end. Empty lists and strings are written, while the
    // unset gate has no key at all.
    const std::string expected = R"({
  "comparisons" : [],
  "run" : {
    "corpus" : {
      "case_count" : 0,
      "path" : "",
      "sha256" : "",
      "split" : "",
      "version" : 1
    },
    "git_dirty" : false,
    "git_sha" : "",
    "host" : {
      "memory_gigabytes" : 0,
      "os" : ""
    },
    "id" : "",
    "model" : {
      "display" : "",
      "id" : "",
      "is_base_model" : true
    },
    "prompt_cache_reset_per_case" : false,
    "started_at" : "2024-05-01T09:30:00Z"
  },
  "schema_version" : 4,
  "strategies" : []
})";
    EXPECT_EQ(minimal.encoded(), expected);
}

TEST(RunArtifact, NonFiniteNumbersAreWrittenAsNullAndReadBackAsNaN) {
    RunArtifact run = sampleRun();
    // Comparing two empty samples leaves no spread to estimate, so the minimum detectable effect
    // is NaN and the result counts as underpowered.
    run.comparisons.push_back(PairedStats::compare("shipped", {}, "raw", {}, {}, "net_value", 200, 7));
    // Infinity is lost on the way: JSON has no form for it, so it is written as null and comes
    // back as NaN.
    run.comparisons[0].delta = std::numeric_limits<double>::infinity();
    run.strategies[0].cases[0].tokenLogprobs = std::vector<double>{std::nan(""), -1};
    run.strategies[0].config.repetitionPenalty = std::numeric_limits<float>::quiet_NaN();

    const testing::TemporaryFolder folder("murvel-run");
    const auto path = (folder / "run.json").string();
    ASSERT_NO_THROW(run.write(path));
    const RunArtifact read = RunArtifact::load(path);
    EXPECT_TRUE(std::isnan(read.comparisons[0].delta));
    EXPECT_TRUE(std::isnan(read.comparisons[1].mde));
    EXPECT_TRUE(read.comparisons[1].underpowered);
    EXPECT_TRUE(std::isnan((*read.strategies[0].cases[0].tokenLogprobs)[0]));
    // An optional setting behaves differently from a plain number: NaN comes back as absent. The
    // next check also needs the re-encoded text to equal the file, so the file cannot hold a null
    // for it.
    EXPECT_FALSE(read.strategies[0].config.repetitionPenalty.has_value());
    EXPECT_TRUE(read.encoded() == slurp(path));
}

TEST(RunArtifact, MalformedUtf8InRecordedTextStillGivesAReadableFile) {
    RunArtifact run = sampleRun();
    run.strategies[0].cases[0].raw = "caf\xc3";  // cut inside a character
    run.strategies[0].cases[0].suggestion = "\xff ok \xe2\x82\xac";
    const RunArtifact read = RunArtifact::decode(run.encoded(), "run.json");
    // The broken lead byte becomes U+FFFD, three bytes in UTF-8. In the next field the stray 0xff
    // is replaced in the same way while the valid euro sign stays intact.
    EXPECT_EQ(read.strategies[0].cases[0].raw, "caf\xef\xbf\xbd");
    EXPECT_EQ(read.strategies[0].cases[0].suggestion, "\xef\xbf\xbd ok \xe2\x82\xac");
    // Starts from the run already read, since the original still holds the broken bytes. Once
    // replaced, the text is valid and does not change again.
    EXPECT_TRUE(read.encoded() == RunArtifact::decode(read.encoded(), "run.json").encoded());
}

TEST(RunArtifact, FailedWriteLeavesTheOldFile) {
    const testing::TemporaryFolder folder("murvel-run");
    const auto path = (folder / "run.json").string();
    std::ofstream(path) << "old";
    // The target's parent folder does not exist, and writing reports that instead of creating it.
    EXPECT_THROW(sampleRun().write((folder / "missing" / "run.json").string()), EvalFileError);
    // Taking write permission from the folder stops new files from being created in it, while the
    // old file itself stays writable. The write must therefore fail at creating its temporary,
    // before the old bytes are touched.
    std::filesystem::permissions(folder.path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::geteuid() != 0) {  // root writes anywhere
        EXPECT_THROW(sampleRun().write(path), EvalFileError);
        EXPECT_EQ(slurp(path), "old");
    }
    // Permissions have to come back before the last write, and so that the folder can be removed
    // afterwards.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
    sampleRun().write(path);
    EXPECT_NE(slurp(path), "old");
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        EXPECT_EQ(entry.path().filename(), "run.json");  // no temporary left behind
    }
}

TEST(RunArtifact, LoadingRecomputesLengthScaledColumnsUnderTheGateCost) {
    RunArtifact run = sampleRun();
    run.gate->distractionCost = {1.0, 10};
    // No case can have this caret type, so there is nothing to recompute its row from and the
    // stored 1.5 has to survive loading.
    run.strategies[0].byCaretType["noSuchType"] = run.strategies[0].aggregate;
    run.strategies[0].byCaretType["noSuchType"].netValue = 1.5;
    const testing::TemporaryFolder folder("murvel-run");
    const auto path = (folder / "run.json").string();
    run.write(path);
    const RunArtifact read = RunArtifact::load(path);
    // One shown case wasting 40 characters costs 1.0 under this gate: (5 - 1) / 2.
    EXPECT_EQ(read.strategies[0].aggregate.netValue, 2.0);
    EXPECT_EQ(read.strategies[0].aggregate.wastedCharsPerShown, 40);
    EXPECT_EQ(read.strategies[0].aggregate.charsSavedPerCaseSplitPunctuation, 2);
    EXPECT_EQ(read.strategies[0].byDomain.at("Email").netValue, 2.0);
    // Only the after-sentence case counts for its row: 5 - 1.
    EXPECT_EQ(read.strategies[0].byCaretType.at("afterSentence").netValue, 4.0);
    EXPECT_EQ(read.strategies[0].byCaretType.at("noSuchType").netValue, 1.5);
    // Comparisons are kept as stored, even though the net values around them were recomputed under
    // another cost.
    EXPECT_EQ(read.comparisons, run.comparisons);
}

TEST(RunArtifact, LengthScaledColumnsOfNoCasesKeepTheStoredAggregate) {
    const Scoring::Aggregate stored = sampleRun().strategies[0].aggregate;
    // With no cases there is no mean to take, so the aggregate comes back unchanged and not as
    // zeros or NaN.
    EXPECT_EQ(Scoring::withLengthScaledColumns(stored, {}, Scoring::DistractionCost::standard), stored);
}

TEST(RunArtifact, MetricValuesOfARecordedCase) {
    const Scoring::Aggregate stored = sampleRun().strategies[0].aggregate;
    RecordedCase c = recorded("x", "d", CaretType::midWord, {true, 5, 1, 10, 50, true, true, 3});
    c.charsSavedSplitPunctuation.reset();
    // Without its own split-punctuation value a case falls back to the characters saved, 5 here,
    // and the metric below uses the same fallback.
    EXPECT_EQ(c.outcome().charsSavedSplitPunctuation, 5);
    EXPECT_EQ(Scoring::value(Scoring::Metric::charsSaved, c, Scoring::DistractionCost::standard), 5);
    // Both net columns give 5 - 2 = 3 here by different routes: this one takes a flat 2 off, the
    // next scales its cost with the 40 characters wasted.
    EXPECT_EQ(Scoring::value(Scoring::Metric::netValueLambda2, c, Scoring::DistractionCost::standard), 3);
    EXPECT_EQ(Scoring::value(Scoring::Metric::netValue, c, Scoring::DistractionCost::standard), 3);
    EXPECT_EQ(Scoring::value(Scoring::Metric::charsSavedSplitPunctuation, c, Scoring::DistractionCost::standard), 5);
    // The stored mean of 2 is replaced by the mean over the one case passed in, 5.
    EXPECT_EQ(Scoring::withLengthScaledColumns(stored, {c}, Scoring::DistractionCost::standard)
                  .charsSavedPerCaseSplitPunctuation,
              5);
}

TEST(RunArtifact, AverageLogprobIsAbsentWithoutTokens) {
    RecordedCase c = recorded("x", "d", CaretType::midWord, {true, 5, 1, 10, 50, true, true, 3});
    c.tokenLogprobs = std::vector<double>{-1, -2};
    EXPECT_EQ(c.averageLogprob(), -1.5);
    c.tokenLogprobs = std::vector<double>{};
    // An empty list counts as no data, which avoids dividing 0 by 0.
    EXPECT_EQ(c.averageLogprob(), std::nullopt);
}

TEST(RunArtifact, ReadingToleratesUnknownKeysAndMissingOptionalFields) {
    RunArtifact run = sampleRun();
    run.gate.reset();
    run.strategies[0].cases.clear();
    // One shown case without an error replaces the two of the sample, so the counts of this
    // strategy are later set to 1, 1 and 0.
    run.strategies[0].cases.push_back(recorded("a", "b", CaretType::midWord, {true, 3, 1, 4, 4, false, true, 3}));
    nlohmann::json json = nlohmann::json::parse(run.encoded());
    json["schema_version"] = 99;
    json["extra"] = "ignored";
    json["strategies"][0]["cases"][0].erase("chars_saved_split_punctuation");
    json["strategies"][1]["aggregate"].erase("chars_saved_per_case_split_punctuation");
    json["strategies"][1]["aggregate"].erase("net_value");
    // Emptying the cases keeps loading from recomputing this aggregate, so the defaults for the
    // two erased keys stay visible: the split column takes the 2.5 saved per case, and the net
    // value becomes 0.
    json["strategies"][1]["cases"] = nlohmann::json::array();
    // The counts follow the cases.
    for (const auto& [index, n, shown] : {std::tuple{0, 1, 1}, std::tuple{1, 0, 0}}) {
        auto& aggregate = json["strategies"][index]["aggregate"];
        aggregate["n"] = n;
        aggregate["shown"] = shown;
        aggregate["generation_errors"] = 0;
    }
    json["strategies"][1]["config"].erase("stop_strings");
    // An explicit null is read like a missing key.
    json["run"]["model"]["is_base_model"] = nullptr;
    const RunArtifact read = RunArtifact::decode(json.dump(), "run.json");
    // A newer schema number is kept as read and does not stop the file from loading.
    EXPECT_EQ(read.schemaVersion, 99);
    EXPECT_FALSE(read.gate.has_value());
    EXPECT_FALSE(read.strategies[0].cases[0].charsSavedSplitPunctuation.has_value());
    EXPECT_EQ(read.strategies[1].aggregate.charsSavedPerCaseSplitPunctuation, 2.5);
    EXPECT_EQ(read.strategies[1].aggregate.netValue, 0);
    EXPECT_TRUE(read.strategies[1].config.stopStrings.empty());
    EXPECT_FALSE(read.run.model.isBaseModel.has_value());
    EXPECT_EQ(read.encoded().find("\"gate\""), std::string::npos);
    // The lookup returns a pointer into the run's own list, so it is valid only while that list is
    // alive and unchanged; an unknown name gives null.
    EXPECT_EQ(read.strategy("shipped"), &read.strategies[0]);
    EXPECT_EQ(read.strategy("missing"), nullptr);
}

TEST(RunArtifact, MalformedFilesNameTheField) {
    const nlohmann::json good = nlohmann::json::parse(sampleRun().encoded());
    // One kind of damage with the part of the message that must name it. Elements of lists are
    // named by index, as in strategies[0].cases[1].
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> damage;
        const char* mentions;
    };
    const Case cases[] = {
        {"missing run", [](auto& j) { j.erase("run"); }, "\"run\" is required"},
        {"number as text", [](auto& j) { j["strategies"][0]["aggregate"]["coverage"] = "high"; },
         "strategies[0].aggregate.coverage"},
        {"float as integer", [](auto& j) { j["strategies"][0]["aggregate"]["n"] = 2.5; }, "strategies[0].aggregate.n"},
        {"snake case failure kind", [](auto& j) { j["strategies"][0]["cases"][0]["failure"] = "diverged_late"; },
         "strategies[0].cases[0].failure"},
        {"unknown caret type", [](auto& j) { j["strategies"][0]["cases"][1]["caret_type"] = "MidWord"; },
         "strategies[0].cases[1].caret_type"},
        {"bad accept mode", [](auto& j) { j["strategies"][1]["accept_mode"] = "partial"; },
         "strategies[1].accept_mode"},
        {"bad date", [](auto& j) { j["run"]["started_at"] = "2024-05-01 09:30"; }, "run.started_at"},
        {"array as object", [](auto& j) { j["comparisons"] = nlohmann::json::object(); }, "comparisons"},
        {"missing comparison key", [](auto& j) { j["comparisons"][0].erase("p_sign"); }, "comparisons[0].p_sign"},
        {"negative seed", [](auto& j) { j["comparisons"][0]["seed"] = -3; }, "comparisons[0].seed"},
        {"bad gate mode", [](auto& j) { j["gate"]["accept_mode"] = 3; }, "gate.accept_mode"},
        {"gate threshold as text", [](auto& j) { j["gate"]["max_headline_drop"] = "0.1"; }, "gate.max_headline_drop"},
        {"gate cost incomplete", [](auto& j) { j["gate"]["distraction_cost"].erase("lambda"); },
         "gate.distraction_cost.lambda"},
        {"failure key", [](auto& j) { j["strategies"][0]["failures"]["oops"] = 1; }, "strategies[0].failures.oops"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each entry, so that one damage cannot hide behind an earlier one.
        nlohmann::json damaged = good;
        c.damage(damaged);
        try {
            RunArtifact::decode(damaged.dump(), "run file base.json");
            // Reached only when decoding accepted the damaged file. An exception of another type
            // is not caught here and fails the test as well.
            ADD_FAILURE() << c.name;
        } catch (const EvalFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << c.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find("base.json"), std::string::npos) << error.what();
        }
    }
    // Text that is not complete JSON must surface as the same error type as a bad field.
    EXPECT_THROW(RunArtifact::decode("{\"schema_version\": 4,", "x"), EvalFileError);
}

// A baseline whose rates or counts no run could have produced would let the gate pass
// anything: a current run at 90 % distraction against a baseline at 150 %.
TEST(RunArtifact, RatesOutsideZeroToOneAndCountsThatDisagreeWithTheCasesAreDamage) {
    const nlohmann::json good = nlohmann::json::parse(sampleRun().encoded());
    // The untouched JSON has to load first, so that a later error comes from the damage alone.
    ASSERT_NO_THROW(RunArtifact::decode(good.dump(), "run file base.json"));
    // A null rate is refused too, since it would read as NaN and lie in no range. Counts are
    // compared with the recorded cases: the last entry removes one of two, so the unchanged n of 2
    // no longer fits.
    const std::pair<std::function<void(nlohmann::json&)>, const char*> cases[] = {
        {[](auto& j) { j["strategies"][0]["aggregate"]["distraction_rate"] = 1.5; },
         "strategies[0].aggregate.distraction_rate\" is not a rate between 0 and 1"},
        {[](auto& j) { j["strategies"][1]["aggregate"]["false_fire_rate"] = -0.1; },
         "strategies[1].aggregate.false_fire_rate"},
        {[](auto& j) { j["strategies"][0]["aggregate"]["false_fire_rate"] = nullptr; },
         "strategies[0].aggregate.false_fire_rate"},
        {[](auto& j) { j["strategies"][0]["aggregate"]["coverage"] = 2; }, "strategies[0].aggregate.coverage"},
        {[](auto& j) { j["strategies"][0]["by_domain"]["Email"]["distraction_rate"] = 7; },
         "strategies[0].by_domain.Email.distraction_rate"},
        {[](auto& j) { j["strategies"][0]["aggregate"]["n"] = 200; },
         "strategies[0].aggregate.n\" disagrees with the 2 recorded cases"},
        {[](auto& j) { j["strategies"][0]["aggregate"]["shown"] = 0; }, "strategies[0].aggregate.shown"},
        {[](auto& j) { j["strategies"][0]["aggregate"]["generation_errors"] = 0; },
         "strategies[0].aggregate.generation_errors"},
        {[](auto& j) { j["strategies"][0]["aggregate"]["negatives"] = -1; }, "strategies[0].aggregate.negatives"},
        {[](auto& j) { j["strategies"][1]["cases"].erase(0); }, "strategies[1].aggregate.n"},
    };
    for (const auto& [damage, mentions] : cases) {
        nlohmann::json damaged = good;
        damage(damaged);
        try {
            RunArtifact::decode(damaged.dump(), "run file base.json");
            ADD_FAILURE() << mentions;
        } catch (const EvalFileError& error) {
            EXPECT_NE(std::string(error.what()).find(mentions), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(RunArtifact::load("/nonexistent/run.json"), EvalFileError);
}

TEST(GateSpec, ReadingDefaultsAndRoundTrip) {
    const auto read = [](const std::string& text) {
        const nlohmann::json json = nlohmann::json::parse(text);
        return GateSpec::read(JsonReader(json, "run file", "gate"));
    };
    // An empty object is a complete gate; each missing key takes its default.
    const GateSpec empty = read("{}");
    EXPECT_EQ(empty.headline, Scoring::Metric::netValueLambda2);
    EXPECT_EQ(empty.acceptMode, Scoring::AcceptMode::chunked);
    EXPECT_EQ(empty.requireCiLowerBoundAbove, -0.5);
    EXPECT_EQ(empty.maxHeadlineDrop, 0.1);
    EXPECT_EQ(empty.charsSavedCiLowerBoundAbove, -1.0);
    EXPECT_EQ(empty.maxDistractionIncrease, 0.03);
    EXPECT_EQ(empty.maxFalseFireIncrease, 0);
    EXPECT_EQ(empty.maxGenerateP95Milliseconds, 2500);
    EXPECT_EQ(empty.distractionCost, Scoring::DistractionCost::standard);

    // The longer metric name is accepted on reading, but writing uses "chars_saved", so a file
    // that is rewritten changes its spelling.
    const GateSpec alias = read(R"({"headline": "chars_saved_per_case", "accept_mode": null})");
    EXPECT_EQ(alias.headline, Scoring::Metric::charsSaved);
    EXPECT_EQ(alias.acceptMode, Scoring::AcceptMode::chunked);
    EXPECT_NE(alias.json().pretty().find("\"headline\" : \"chars_saved\""), std::string::npos);
    // The headline is lenient: a wrong type or an unknown name, including wrong case, falls back
    // to the default. The accept mode and the thresholds are strict and throw.
    EXPECT_EQ(read(R"({"headline": 3})").headline, Scoring::Metric::netValueLambda2);
    EXPECT_EQ(read(R"({"headline": "Net_Value"})").headline, Scoring::Metric::netValueLambda2);
    EXPECT_THROW(read(R"({"accept_mode": "eager"})"), EvalFileError);
    EXPECT_THROW(read(R"({"max_false_fire_increase": "0"})"), EvalFileError);

    const GateSpec standard;
    const nlohmann::json written = nlohmann::json::parse(standard.json().pretty());
    // Nine keys for nine fields: values equal to their defaults are written out too.
    EXPECT_EQ(written.size(), 9u);
    EXPECT_EQ(GateSpec::read(JsonReader(written, "run file", "gate")), standard);
}

TEST(HostMeta, MemoryRoundsToWholeGigabytes) {
    EXPECT_EQ(HostMeta::gigabytes(17179869184ULL), 16);
    // 1610612736 bytes are 1.5 times 2^30 and round up to 2, where cutting off the fraction would
    // give 1.
    EXPECT_EQ(HostMeta::gigabytes(1610612736ULL), 2);
    EXPECT_EQ(HostMeta::gigabytes(0), 0);
    const HostMeta host = HostMeta::current();
    EXPECT_GT(host.memoryGigabytes, 0);
    EXPECT_FALSE(host.os.empty());
}

TEST(IsoDate, StrictForm) {
    // A leap day, so the calendar is checked and not just the digits: the same day in 2023 is
    // refused below. The other bad forms lack the Z, carry a fraction, use hour 24 or write the
    // month with one digit.
    const auto date = parseIsoDate("2024-02-29T23:59:07Z");
    ASSERT_TRUE(date.has_value());
    EXPECT_EQ(isoDate(*date), "2024-02-29T23:59:07Z");
    for (const char* bad : {"2023-02-29T00:00:00Z", "2024-05-01T09:30:00", "2024-05-01T09:30:00.5Z",
                            "2024-05-01T24:00:00Z", "2024-5-01T09:30:00Z"}) {
        EXPECT_FALSE(parseIsoDate(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace murvel
