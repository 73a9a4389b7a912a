// The --eval command line in-process: argument rules, dispatch, exact error
// texts and exit codes, a scripted live run recorded, replayed and gated, the
// held-out refusals, and one live run on the shipped tiny model.

#include "EvalKit/ScriptedGenerator.hpp"
#include "MurvelApp/Eval/Eval.hpp"
#include "MurvelCore/ModelCatalog.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace murvel {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte comparisons rely on. A
// file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A model that answers every request with the same text.
class ScriptedModel final : public Eval::LiveModel {
public:
    // The text is fixed when the model is made. Changing the fixture's answer therefore affects
    // only models made by later runs.
    explicit ScriptedModel(std::string text) : generator_(ScriptedGenerator::Always{std::move(text), {}, {}}, true) {}
    TextGenerator& generator() override { return generator_; }
    // Calls the observer at once with one half, which is where the "downloading 50%" in the
    // progress output comes from.
    void observeDownloads(std::function<void(double)> observer) override { observer(0.5); }

private:
    ScriptedGenerator generator_;
};

// Runs whole commands against a small corpus in a temporary folder. A test sets variables and
// answer before a run, and each run reads their values of that moment. modelsMade is not cleared
// between runs, so it counts over the whole test.
struct EvalHarness : ::testing::Test {
    testing::TemporaryFolder temp{"murvel-eval"};
    std::map<std::string, std::string> variables;
    std::string answer = "the next few words";
    std::vector<std::string> modelsMade;
    std::ostringstream out, err;

    fs::path corpusPath() const { return temp / "corpus.json"; }

    void SetUp() override {
        // A small corpus: the first dev and the first test document of the
        // shipped one, and three curated cases.
        const auto shipped = nlohmann::ordered_json::parse(readFile(fs::path(MURVEL_SOURCE_DIR) / "eval/corpus.json"));
        // Starting from a copy keeps the shipped corpus's other fields; only the documents and
        // curated lists are replaced.
        auto small = shipped;
        small["documents"] = nlohmann::ordered_json::array();
        for (const char* split : {"dev", "test"}) {
            for (const auto& document : shipped["documents"]) {
                if (document["split"] == split) {
                    small["documents"].push_back(document);
                    // Stops at the first document of the split, so the small corpus holds at most
                    // one for dev and one for test.
                    break;
                }
            }
        }
        small["curated"] = nlohmann::ordered_json::array();
        for (int i = 0; i < 3; ++i) small["curated"].push_back(shipped["curated"][i]);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a run opens it.
        std::ofstream(corpusPath()) << small.dump(2);
    }

    struct Result {
        int code;
        std::string out;
        std::string err;
    };

    // Appends the small corpus to the command unless withCorpus is false, which a test uses when
    // it names its own corpus or wants the arguments to end where it says.
    Result run(std::vector<std::string> arguments, bool withCorpus = true) {
        out.str("");
        err.str("");
        std::vector<std::string> list{"murvel", "--eval"};
        list.insert(list.end(), arguments.begin(), arguments.end());
        if (withCorpus) {
            // The corpus goes last, so a flag a test leaves without a value is followed by another
            // flag and still has none: --replay becomes --replay --corpus <path>, which is
            // refused.
            list.push_back("--corpus");
            list.push_back(corpusPath().string());
        }
        Eval::Environment environment;
        environment.out = &out;
        environment.err = &err;
        // Looks only in the fixture's map, so a MURVEL_MODEL_ID set on the machine has no effect
        // on the tests.
        environment.variable = [this](const std::string& name) -> std::optional<std::string> {
            auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        };
        // The refusal test works out the default model's name from the same 16 GiB. Change both
        // together, or its expected text may name another model.
        environment.physicalMemoryBytes = [] { return std::uint64_t(16) << 30; };
        environment.makeModel = [this](const ModelChoice& choice, const fs::path&) {
            // Logging happens in the factory itself, so an empty list proves that no model was
            // made, not merely that none was asked for text.
            modelsMade.push_back(choice.id);
            return std::unique_ptr<Eval::LiveModel>(new ScriptedModel(answer));
        };
        environment.now = [] { return std::chrono::sys_seconds(std::chrono::seconds(1772366400)); };
        const int code = Eval::run(list, environment);
        // The texts are copied out, so a Result keeps its own output after the next run empties
        // the streams.
        return {code, out.str(), err.str()};
    }

    // Only builds the name below the temporary folder; nothing is created, so it also serves for
    // files meant to be absent.
    std::string path(const char* name) const { return (temp / name).string(); }

    // The real model runtime for one local model below `base`.
    Eval::Environment runtimeEnvironment(const std::string& model, const fs::path& base) {
        // This environment writes to the fixture's streams, but unlike run() nothing empties them
        // here. A test that uses it more than once has to do so itself.
        Eval::Environment environment;
        environment.out = &out;
        environment.err = &err;
        environment.variable = [](const std::string&) { return std::nullopt; };
        environment.physicalMemoryBytes = [] { return std::uint64_t(8) << 30; };
        // The choice the command made is ignored: whatever it picked, the named local model is
        // loaded from below base. Nothing is added to modelsMade.
        environment.makeModel = [model, base](const ModelChoice&, const fs::path&) {
            return Eval::runtimeModel(ModelChoice::uncatalogued(model), base);
        };
        environment.now = [] { return std::chrono::sys_seconds(std::chrono::seconds(1772366400)); };
        return environment;
    }
};

TEST(EvalArguments, HasValueAndValuesFollowTheFirstOccurrenceRules) {
    // The first --corpus is followed by a flag, so value() gives nothing and does not go on to
    // x.json. values() passes over a --strategy with a flag behind it and keeps the others, hence
    // a and b.
    const Eval::Arguments args({"murvel", "--eval", "--corpus", "--json", "--corpus", "x.json", "--strategy", "a",
                                "--strategy", "--json", "--strategy", "b"});
    EXPECT_TRUE(args.has("--json"));
    EXPECT_FALSE(args.has("--json=1"));
    EXPECT_EQ(args.value("--corpus"), std::nullopt);  // only the first occurrence counts
    EXPECT_EQ(args.values("--strategy"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(args.value("--missing"), std::nullopt);
    // A flag at the very end of the list has nothing after it, which must also read as no value.
    EXPECT_EQ(Eval::Arguments({"--gate"}).value("--gate"), std::nullopt);

    // The whole text has to be one decimal number with at most one sign. Trailing letters, a
    // leading space and hex are refused, and so is 99999999999999999999, which is above the 64-bit
    // limit of about 9.2e18.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> integers{
        {"7", 7},
        {"+7", 7},
        {"-3", -3},
        {"12abc", std::nullopt},
        {"", std::nullopt},
        {"+-3", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {" 4", std::nullopt},
        {"0x10", std::nullopt}};
    for (const auto& [text, expected] : integers) EXPECT_EQ(Eval::parseInteger(text), expected) << text;
    // 1e400 is above the largest double, about 1.8e308. It is refused, not turned into infinity,
    // and nan is refused as well.
    EXPECT_EQ(Eval::parseFiniteNumber("1e400"), std::nullopt);
    EXPECT_EQ(Eval::parseFiniteNumber("nan"), std::nullopt);
    EXPECT_EQ(Eval::parseFiniteNumber("12.5"), 12.5);
}

TEST(EvalArguments, RunIdIsTheUtcStartAndTheLastPieceOfTheModelId) {
    const std::chrono::sys_seconds start(std::chrono::seconds(1772366400));  // 2026-03-01 12:00:00 UTC
    EXPECT_EQ(Eval::runID({"mlx-community/Qwen2.5-0.5B-Instruct-4bit", "", std::nullopt}, start),
              "20260301T120000Z-Qwen2.5-0.5B-Instruct-4bit");
    EXPECT_EQ(Eval::runID({"plain", "", std::nullopt}, start), "20260301T120000Z-plain");
    // Empty pieces after the trailing slashes are skipped, so "a//" ends in "a" and not in an
    // empty name.
    EXPECT_EQ(Eval::runID({"a//", "", std::nullopt}, start), "20260301T120000Z-a");
}

TEST_F(EvalHarness, RefusalsAndSetUpErrorsHaveTheirExactTexts) {
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> variables;
        std::string out;
        std::string err;
    };
    const std::string available =
        "No strategies matched --strategy. Available: raw-wide, as-shipped, base, gemma4-it-assembled, "
        "gemma4-base-assembled, gemma4-base-raw";
    // Said as what the user can do, never as an edit of the source.
    const std::string catalogue =
        "MURVEL_MODEL_ID 'someone/unknown' is not in the model catalog. An uncatalogued override has no family, BOS "
        "flag, prompt template, or size, so --eval cannot run it. Unset MURVEL_MODEL_ID to run " +
        ModelCatalog::defaultChoice(std::uint64_t(16) << 30).id +
        " (the default for this machine's memory), set it to another catalogue model, or score a recorded run with "
        "no model: --replay FILE (eval/runs/ holds recordings of the shipped test model).";
    const std::string absent = path("absent.json");
    // Without --json the message goes to the error stream as a line. With it, the same message
    // goes to the output as a JSON object and the error stream stays empty.
    const std::vector<Case> cases{
        {{"--strategy", "nope"}, {}, "", available + "\n"},
        {{"--strategy", "nope", "--json"}, {}, nlohmann::json{{"error", available}}.dump() + "\n", ""},
        {{"--strategy", "raw-wide"}, {{"MURVEL_MODEL_ID", "someone/unknown"}}, "", catalogue + "\n"},
        {{"--triage"}, {}, "", "--triage needs the path to a recorded run.\n"},
        {{"--sensitivity", absent},
         {},
         "",
         "Could not read run artifact at " + absent + ": run file " + absent +
             ": cannot be read (No such file or directory)\n"},
        // Floors are limits of the gate: asked for without one, they would pass unchecked.
        {{"--floors", path("floors.json")}, {}, "", "--floors needs --gate and a baseline run file.\n"},
        {{"--floors", path("floors.json"), "--json"},
         {},
         nlohmann::json{{"error", "--floors needs --gate and a baseline run file."}}.dump() + "\n",
         ""},
    };
    for (const auto& c : cases) {
        // Replaces the whole map for each case, so the unknown model id of one case does not leak
        // into the next.
        variables = c.variables;
        const auto result = run(c.arguments);
        EXPECT_EQ(result.code, 1) << c.arguments.front();
        EXPECT_EQ(result.out, c.out) << c.arguments.front();
        EXPECT_EQ(result.err, c.err) << c.arguments.front();
    }
    EXPECT_TRUE(modelsMade.empty()) << "a refusal must come before any model is made";

    // The command's own --corpus must be the only one, since only the first occurrence counts and
    // the test wants the missing file.
    const auto missing = run({"--json", "--corpus", path("no-corpus.json")}, false);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "");
    // rfind with position 0 can match only at the start, so comparing it with 0 is a prefix check.
    // The reason that follows the prefix is left open.
    EXPECT_EQ(missing.out.rfind("{\"error\":\"Could not load corpus: ", 0), 0u) << missing.out;
    // The command escapes slashes in its JSON, which nlohmann's dump() does not. The cases above
    // can compare with dump() because their messages hold no slash.
    EXPECT_NE(missing.out.find("\\/no-corpus.json"), std::string::npos) << "slashes are escaped: " << missing.out;
}

// A typo must never start a live run of the whole corpus (a download, with a network).
TEST_F(EvalHarness, UnknownFlagsAndFlagsWithoutTheirValueAreRefusedWithTheUsage) {
    // Names and values are matched exactly, case included: --Json is not --json, Test is not test,
    // and the --flag=value spelling is unknown. Several unknown words are named in one message, in
    // the order given.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--bogus"}, "murvel: unrecognized option: --bogus"},
        {{"--compare=a.json:s"}, "murvel: unrecognized option: --compare=a.json:s"},
        {{"--strategy", "raw-wide", "stray", "--Json"}, "murvel: unrecognized options: stray --Json"},
        {{"--replay"}, "murvel: --replay needs a value"},
        {{"--strategy"}, "murvel: --strategy needs a value"},
        {{"--split", "--json"}, "murvel: --split needs a value"},
        {{"--sensitivity", "--json"}, "murvel: --sensitivity needs a value"},
        {{"--rescore"}, "murvel: --rescore needs a value"},
        {{"--contamination"}, "murvel: --contamination needs a value"},
        {{"--strategy", "raw-wide", "--gate", "--json"}, "murvel: --gate needs a value"},
        {{"--strategy", "raw-wide", "--record", "--verbose"}, "murvel: --record needs a value"},
        {{"--split", "Test"}, "murvel: --split takes dev or test; without it the run takes every split"},
        {{"--split", "all"}, "murvel: --split takes dev or test; without it the run takes every split"},
    };
    for (const auto& [arguments, line] : cases) {
        const auto result = run(arguments);
        EXPECT_EQ(result.code, 2) << line;
        EXPECT_EQ(result.out, "") << line;
        // The expected start is the message, a blank line and then the usage, so the cause is read
        // before the long text.
        EXPECT_EQ(result.err.rfind(line + "\n\nmurvel \u2014 ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("\nEval flags: --corpus <path>"), std::string::npos) << line;
    }
    // Without the appended corpus, --corpus is the last word of the command, the one place where
    // nothing at all follows it.
    const auto corpusWithoutValue = run({"--corpus"}, false);
    EXPECT_EQ(corpusWithoutValue.code, 2);
    EXPECT_TRUE(modelsMade.empty()) << "a refusal comes before any model is made";
    // Both split names the usage gives are taken.
    for (const char* split : {"dev", "test"}) {
        EXPECT_EQ(run({"--strategy", "raw-wide", "--split", split}).code, 0) << split;
    }
}

// A failed run must not read as a measured one: no model, no file written.
TEST_F(EvalHarness, ALiveRunWithFailedGenerationsOrNoRecordingExitsOne) {
    const fs::path base = temp / "data";
    // Nothing is ever put below base, so the real runtime finds no model and each generation
    // fails.
    Eval::Environment environment = runtimeEnvironment("local/no-such-model", base);
    for (const char* strategy : {"raw-wide", "as-shipped"}) {
        // Eval::run is called directly here, so the streams have to be emptied by hand, or the
        // second strategy's checks could pass on the first one's text.
        out.str("");
        err.str("");
        const int code = Eval::run({"murvel", "--eval", "--corpus", corpusPath().string(), "--split", "dev",
                                    "--strategy", strategy},
                                   environment);
        EXPECT_EQ(code, 1) << strategy;
        EXPECT_NE(out.str().find("generation errors"), std::string::npos) << "the report still comes first";
        // After the progress line, which ends in carriage returns.
        const std::string lastLine = err.str().substr(err.str().rfind('\r') + 1);
        // Progress lines end in a carriage return, so the text after the last one is the final
        // message alone.
        EXPECT_EQ(lastLine.rfind("The run failed: ", 0), 0u) << strategy << ": " << err.str();
        EXPECT_NE(lastLine.find("The local model local/no-such-model was not found"), std::string::npos) << lastLine;
    }

    // The folder "absent" does not exist, so the file cannot be created there. The generations
    // succeed, which leaves the recording as the only cause of the exit code.
    const auto unwritable = run({"--strategy", "raw-wide", "--split", "dev", "--record", path("absent/run.json")});
    EXPECT_EQ(unwritable.code, 1);
    EXPECT_NE(unwritable.err.find("Could not write " + path("absent/run.json")), std::string::npos);
    EXPECT_NE(unwritable.out.find("OVERALL"), std::string::npos) << "the scoreboard is still shown";
}

// Replaying a strategy whose requests the recording never saw scores nothing real.
TEST_F(EvalHarness, ReplayedRequestsMissingFromTheRecordingAreCountedErrors) {
    const std::string recorded = path("run.json");
    // Only raw-wide is recorded, so the requests of as-shipped have no answers in the file.
    ASSERT_EQ(run({"--strategy", "raw-wide", "--split", "dev", "--record", recorded}).code, 0);
    const auto replay = run({"--replay", recorded, "--strategy", "as-shipped", "--split", "dev", "--json"});
    // Unlike a live run with failed generations, this replay ends with 0. The gaps show only as
    // counted errors in the report.
    ASSERT_EQ(replay.code, 0) << replay.err;
    const auto artifact = nlohmann::json::parse(replay.out);
    const auto& strategy = artifact["strategies"][0];
    EXPECT_EQ(strategy["name"], "as-shipped");
    EXPECT_GT(strategy["aggregate"]["generation_errors"].get<int>(), 0);
    // As many errors as cases: not one as-shipped request was answered from the raw-wide
    // recording.
    EXPECT_EQ(strategy["aggregate"]["generation_errors"], strategy["aggregate"]["n"]);
    // The same replay without --json, because the hint to record the strategy again is looked for
    // in the text report.
    const auto text = run({"--replay", recorded, "--strategy", "as-shipped", "--split", "dev"});
    EXPECT_NE(text.out.find(" of them requests the recording does not hold: re-record this strategy with --record)"),
              std::string::npos)
        << text.out;
}

TEST_F(EvalHarness, CompareTakesBothSpellingsOfItsTwoRuns) {
    const std::string a = path("a.json"), b = path("b.json");
    ASSERT_EQ(run({"--strategy", "raw-wide", "--split", "dev", "--record", a}).code, 0);
    // The second run shows other text, so the two files differ and the report can tell a from b.
    answer = "xq zvw kjp";
    ASSERT_EQ(run({"--strategy", "raw-wide", "--split", "dev", "--record", b}).code, 0);
    const auto repeated = run({"--compare", a + ":raw-wide", "--compare", b + ":raw-wide"}, false);
    ASSERT_EQ(repeated.code, 0) << repeated.err;
    // Here one --compare takes both runs as the words after it. The output must equal that of the
    // repeated flag exactly.
    const auto listed = run({"--compare", a + ":raw-wide", b + ":raw-wide"}, false);
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, repeated.out);
    // A single run leaves nothing to compare with, and the command fails.
    EXPECT_EQ(run({"--compare", a + ":raw-wide"}, false).code, 1);
}

// The four one-file analyses over a dev run of two strategies: each report is about the
// strategy asked for, and a name the run does not hold is refused, never answered with
// another strategy's report under the first one's name.
TEST_F(EvalHarness, OfflineAnalysesReportTheStrategyAskedFor) {
    const std::string recorded = path("dev.json");
    // Two strategies in one recording are what make the test meaningful: with one, a report that
    // ignored --strategy would look right.
    ASSERT_EQ(run({"--strategy", "raw-wide", "--strategy", "typo-guard", "--split", "dev", "--record", recorded}).code, 0);
    const auto sensitivity = run({"--sensitivity", recorded});
    ASSERT_EQ(sensitivity.code, 0) << sensitivity.err;
    // No --split is given here, yet the report names dev, the split the recording was made with.
    EXPECT_NE(sensitivity.out.find("split=dev]"), std::string::npos) << sensitivity.out;
    EXPECT_NE(sensitivity.out.find("\n  raw-wide "), std::string::npos) << sensitivity.out;
    EXPECT_NE(sensitivity.out.find("\n  typo-guard "), std::string::npos) << sensitivity.out;

    // Each row is a report flag and the fixed text its output opens with. An empty opening means
    // that only the strategy's name is looked for.
    const std::vector<std::pair<std::vector<std::string>, std::string>> reports{
        {{"--triage", recorded}, "Failure triage \u2014 "},
        {{"--boundary", recorded}, ""},
        {{"--contamination", recorded}, ""},
    };
    for (const auto& [arguments, opening] : reports) {
        auto asked = arguments;
        // typo-guard is the second strategy recorded, so a report that simply took the first would
        // be caught.
        asked.insert(asked.end(), {"--strategy", "typo-guard"});
        const auto report = run(asked);
        EXPECT_EQ(report.code, 0) << arguments.front() << ": " << report.err;
        EXPECT_NE(report.out.find("typo-guard"), std::string::npos) << arguments.front() << ": " << report.out;
        if (!opening.empty()) {
            EXPECT_EQ(report.out.rfind(opening + "typo-guard", 0), 0u) << report.out;
        }

        auto typo = arguments;
        // The recording holds no "bse". The refusal must leave the output empty and go on to list
        // the names the file does hold.
        typo.insert(typo.end(), {"--strategy", "bse"});
        const auto refused = run(typo);
        EXPECT_EQ(refused.code, 1) << arguments.front() << ": " << refused.out;
        EXPECT_EQ(refused.out, "") << arguments.front();
        EXPECT_EQ(refused.err.rfind("The run file " + recorded + " holds no strategy named \u201cbse\u201d (it holds: ", 0),
                  0u)
            << refused.err;
    }
}

TEST_F(EvalHarness, ARecordedRunReplaysIdenticallyAndGatesAgainstItself) {
    const std::string recorded = path("run.json");
    const auto live = run({"--strategy", "raw-wide", "--split", "dev", "--record", recorded});
    ASSERT_EQ(live.code, 0) << live.err;
    // The model is made once for the whole run, not once for each case.
    EXPECT_EQ(modelsMade.size(), 1u);
    EXPECT_EQ(live.out.rfind("Running ", 0), 0u);
    EXPECT_NE(live.out.find(" cases \u00d7 1 strategy (raw-wide)\n\nRecorded run \u2192 " + recorded + "\n\n"),
              std::string::npos)
        << live.out;
    EXPECT_NE(live.err.find("\r  downloading 50%   "), std::string::npos);
    EXPECT_NE(live.err.find("\r  raw-wide: "), std::string::npos);

    // The replay answers every request from the recording: same run, byte for byte.
    const auto replay = run({"--replay", recorded, "--strategy", "raw-wide", "--split", "dev", "--json"});
    ASSERT_EQ(replay.code, 0) << replay.err;
    // The recorded file has no line end of its own while the printed run gets one, so it is added
    // before comparing.
    EXPECT_EQ(replay.out, readFile(recorded) + "\n");
    EXPECT_EQ(replay.err, "") << "--json keeps progress off the terminal";

    // A run gated against its own recording is no worse than its baseline, so the gate has to
    // pass.
    const auto gated = run({"--replay", recorded, "--split", "dev", "--gate", recorded});
    EXPECT_EQ(gated.code, 0) << gated.out;
    EXPECT_NE(gated.out.find("\nGate vs " + recorded + ":\n"), std::string::npos) << gated.out;

    // Without --split the run takes every split, while the recording covers dev only. The replay
    // is refused with code 1 instead of scoring the test cases as errors.
    const auto otherSplit = run({"--replay", recorded, "--strategy", "raw-wide"});
    EXPECT_EQ(otherSplit.code, 1);
    EXPECT_EQ(otherSplit.err.rfind("Could not replay " + recorded + ": ", 0), 0u) << otherSplit.err;
}

// The run file cannot be written (a full disk, a folder in its place): the run
// is shown but the command fails, whether or not it is gated.
TEST_F(EvalHarness, ARunFileThatCannotBeWrittenFailsTheCommand) {
    const std::string baseline = path("baseline.json");
    // Recorded before the loop so that the --gate variant has a real baseline, and only the
    // writing can fail.
    ASSERT_EQ(run({"--strategy", "raw-wide", "--split", "dev", "--record", baseline}).code, 0);
    // A folder already sits at the record path, so opening it as a file fails whatever rights the
    // user has.
    fs::create_directories(temp / "taken");
    // The two rounds differ only in --gate. A gate that passes must not cover up the failed write.
    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--gate", baseline}}) {
        std::vector<std::string> arguments{"--strategy", "raw-wide", "--split", "dev", "--record", path("taken")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const auto result = run(arguments);
        EXPECT_EQ(result.code, 1) << result.out;
        EXPECT_NE(result.err.find("Could not write " + path("taken") + ": "), std::string::npos) << result.err;
    }
}

TEST_F(EvalHarness, RecordingOverTheBaselineStillGatesAgainstTheOldRun) {
    const std::string baseline = path("baseline.json");
    answer = "";  // a model that stays silent: nothing saved, nothing wrong shown
    ASSERT_EQ(run({"--strategy", "raw-wide", "--split", "dev", "--record", baseline}).code, 0);
    const std::string before = readFile(baseline);
    answer = "xq zvw kjp";  // one that shows something wrong every time
    // The same path is recorded to and gated against, so the old run has to be read before the new
    // one replaces it. Read afterwards, the new run would be compared with itself and pass.
    const auto worse = run({"--strategy", "raw-wide", "--split", "dev", "--record", baseline, "--gate", baseline});
    EXPECT_EQ(worse.code, 1) << "gated against itself it would pass:\n" << worse.out;
    EXPECT_NE(readFile(baseline), before) << "the new run is still recorded";
}

TEST_F(EvalHarness, PerCaseReportsOfHeldOutRunsAreRefused) {
    const std::string all = path("all.json");
    // No --split, so this recording holds the held-out test cases along with the dev ones.
    ASSERT_EQ(run({"--strategy", "raw-wide", "--record", all}).code, 0);
    const std::string held = path("test.json");
    ASSERT_EQ(run({"--strategy", "raw-wide", "--split", "test", "--record", held}).code, 0);
    const auto verbose = run({"--replay", held, "--strategy", "raw-wide", "--split", "test", "--verbose"});
    EXPECT_EQ(verbose.code, 1);
    // The refusal comes after the replay has printed progress, and its carriage return moves back
    // to the start of that line.
    EXPECT_NE(verbose.err.find("\r--verbose reads individual held-out cases"), std::string::npos) << verbose.err;
    EXPECT_TRUE(fs::exists(held)) << "the recording stays";

    // One held-out part is enough: the recording also holds dev cases but is refused as a whole.
    const auto triage = run({"--triage", all});
    EXPECT_EQ(triage.code, 1);
    EXPECT_EQ(triage.err,
              "--triage reads individual held-out cases, and the test split is sealed against tuning. Record a "
              "dev-split run (`scripts/run --eval --record dev-run.json`, --split dev) and triage that. Auditing "
              "the corpus itself? Pass --allow-test-split.\n");
    EXPECT_EQ(run({"--triage", all, "--allow-test-split"}).code, 0);
    // The same mixed recording is accepted here without --allow-test-split, unlike in --triage.
    const auto sensitivity = run({"--sensitivity", all});
    EXPECT_EQ(sensitivity.code, 0) << sensitivity.err;
    EXPECT_EQ(sensitivity.out.rfind("Murvel cost sensitivity \u2014 ", 0), 0u);
}

// A recording whose scores are out of date (every case says it saved 5 characters) and
// that holds one case the corpus no longer has: the re-score gives the corpus's own
// figures, keeps the unknown case as recorded, and writes only without --dry-run.
TEST_F(EvalHarness, RescoreScoresARecordingAgainstTheCorpusAndWritesItUnlessDryRun) {
    const std::string recorded = path("dev.json");
    ASSERT_EQ(run({"--strategy", "raw-wide", "--split", "dev", "--record", recorded}).code, 0);
    // The ordered form keeps the keys in the order of the file, so the stale copy differs only in
    // the values changed below.
    auto stale = nlohmann::ordered_json::parse(readFile(recorded));
    // A reference into stale: the edits below change the document that is written out, not a copy.
    auto& cases = stale["strategies"][0]["cases"];
    const std::size_t n = cases.size();
    // What the corpus gives: every case's own figure, the unknown one's as recorded.
    double expected = 5;
    for (std::size_t i = 0; i < n; ++i) {
        // The true figure has to be added before the next line overwrites it with 5.
        if (i > 0) expected += cases[i]["chars_saved"].get<double>();
        cases[i]["chars_saved"] = 5;
    }
    expected /= double(n);
    // With an id the corpus does not hold, this case cannot be scored again and becomes the one
    // unmatched case in the report.
    cases[0]["id"] = "a-document-since-removed#3";
    const std::string file = path("stale.json");
    std::ofstream(file) << stale.dump(2);
    const std::string before = readFile(file);

    char figures[160];
    // The old mean is exactly 5 because every case was set to 5. The bracket holds the signed
    // change, new minus old.
    std::snprintf(figures, sizeof figures, "%4zu cases  saved/case %.3f \u2192 %.3f  (%+.3f)", n, 5.0, expected,
                  expected - 5);
    // The strategy's name is padded to 24 columns: raw-wide has 8 letters, so 16 spaces follow,
    // and then one more as separator.
    const std::string report = "Re-scored " + file + " against " + std::to_string(n) +
                               " corpus cases (split=dev):\n\n  raw-wide" + std::string(24 - 8, ' ') + " " + figures +
                               "   1 unmatched, left as recorded\n";

    // The dry run comes first, while the file is still stale, so both runs must print the same
    // figures and differ only in the last line.
    const auto dry = run({"--rescore", file, "--split", "dev", "--dry-run"});
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(dry.out, report + "\n  --dry-run: nothing written\n");
    EXPECT_EQ(readFile(file), before) << "--dry-run leaves the file byte for byte";

    const auto written = run({"--rescore", file, "--split", "dev"});
    ASSERT_EQ(written.code, 0) << written.err;
    EXPECT_EQ(written.out, report + "\n  wrote " + file + "\n");
    const auto reread = nlohmann::json::parse(readFile(file));
    const auto& rescored = reread["strategies"][0]["cases"];
    ASSERT_EQ(rescored.size(), n);
    double saved = 0;
    // The mean is worked out again from the cases themselves, so that the cases and the stored
    // aggregate are each checked against the expected figure.
    for (const auto& c : rescored) saved += c["chars_saved"].get<double>();
    EXPECT_DOUBLE_EQ(saved / double(n), expected) << "the corpus's figures, the unknown case as recorded";
    EXPECT_DOUBLE_EQ(reread["strategies"][0]["aggregate"]["chars_saved_per_case"].get<double>(), expected);
    // Read back as a run file, the rewritten recording scores the same again.
    const auto again = run({"--rescore", file, "--split", "dev", "--dry-run"});
    ASSERT_EQ(again.code, 0) << again.err;
    // The change is now zero, so scoring again is stable. The renamed case is still unmatched,
    // which shows that the rewrite did not drop it.
    EXPECT_NE(again.out.find("(+0.000)   1 unmatched"), std::string::npos) << again.out;

    const auto missing = run({"--rescore", path("absent.json"), "--split", "dev"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err.rfind("Could not re-score " + path("absent.json") + ": ", 0), 0u) << missing.err;
}

TEST_F(EvalHarness, LiveRunOnTheShippedTinyModelThroughTheRuntime) {
    const fs::path base = temp / "data";
    // The model id local/tiny-qwen2-4bit is also its path below base/models. A recursive copy
    // makes the last folder itself but not missing parents, so those are made first.
    fs::create_directories(base / "models/local");
    fs::copy(fs::path(MURVEL_FIXTURES_DIR) / "models/tiny-qwen2-4bit", base / "models/local/tiny-qwen2-4bit",
             fs::copy_options::recursive);
    Eval::Environment environment = runtimeEnvironment("local/tiny-qwen2-4bit", base);
    const int code = Eval::run(
        {"murvel", "--eval", "--corpus", corpusPath().string(), "--split", "dev", "--strategy", "raw-wide", "--json"},
        environment);
    ASSERT_EQ(code, 0) << err.str();
    const auto run = nlohmann::json::parse(out.str());
    const auto& cases = run["strategies"][0]["cases"];
    // Without this check, a run that recorded no cases would pass the loop below unseen.
    ASSERT_FALSE(cases.empty());
    // Only the absence of errors is checked. What the tiny model writes and how it scores are left
    // open.
    for (const auto& recorded : cases) EXPECT_FALSE(recorded.contains("error")) << recorded.dump();
}

}  // namespace
}  // namespace murvel
