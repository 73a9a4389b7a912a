// The --eval command line in-process: argument rules, dispatch, exact error
// texts and exit codes, a scripted live run recorded, replayed and gated, the
// held-out refusals, and one live run on the shipped tiny model.

#include "EvalKit/ScriptedGenerator.hpp"
#include "MurvelApp/Eval/Eval.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace murvel {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A model that answers every request with the same text.
class ScriptedModel final : public Eval::LiveModel {
public:
    explicit ScriptedModel(std::string text) : generator_(ScriptedGenerator::Always{std::move(text), {}, {}}, true) {}
    TextGenerator& generator() override { return generator_; }
    void observeDownloads(std::function<void(double)> observer) override { observer(0.5); }

private:
    ScriptedGenerator generator_;
};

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
        auto small = shipped;
        small["documents"] = nlohmann::ordered_json::array();
        for (const char* split : {"dev", "test"}) {
            for (const auto& document : shipped["documents"]) {
                if (document["split"] == split) {
                    small["documents"].push_back(document);
                    break;
                }
            }
        }
        small["curated"] = nlohmann::ordered_json::array();
        for (int i = 0; i < 3; ++i) small["curated"].push_back(shipped["curated"][i]);
        std::ofstream(corpusPath()) << small.dump(2);
    }

    struct Result {
        int code;
        std::string out;
        std::string err;
    };

    Result run(std::vector<std::string> arguments, bool withCorpus = true) {
        out.str("");
        err.str("");
        std::vector<std::string> list{"murvel", "--eval"};
        list.insert(list.end(), arguments.begin(), arguments.end());
        if (withCorpus) {
            list.push_back("--corpus");
            list.push_back(corpusPath().string());
        }
        Eval::Environment environment;
        environment.out = &out;
        environment.err = &err;
        environment.variable = [this](const std::string& name) -> std::optional<std::string> {
            auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        };
        environment.physicalMemoryBytes = [] { return std::uint64_t(16) << 30; };
        environment.makeModel = [this](const ModelChoice& choice, const fs::path&) {
            modelsMade.push_back(choice.id);
            return std::unique_ptr<Eval::LiveModel>(new ScriptedModel(answer));
        };
        environment.now = [] { return std::chrono::sys_seconds(std::chrono::seconds(1772366400)); };
        const int code = Eval::run(list, environment);
        return {code, out.str(), err.str()};
    }

    std::string path(const char* name) const { return (temp / name).string(); }
};

TEST(EvalArguments, HasValueAndValuesFollowTheFirstOccurrenceRules) {
    const Eval::Arguments args({"murvel", "--eval", "--corpus", "--json", "--corpus", "x.json", "--strategy", "a",
                                "--strategy", "--json", "--strategy", "b"});
    EXPECT_TRUE(args.has("--json"));
    EXPECT_FALSE(args.has("--json=1"));
    EXPECT_EQ(args.value("--corpus"), std::nullopt);  // only the first occurrence counts
    EXPECT_EQ(args.values("--strategy"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(args.value("--missing"), std::nullopt);
    EXPECT_EQ(Eval::Arguments({"--gate"}).value("--gate"), std::nullopt);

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
    EXPECT_EQ(Eval::parseFiniteNumber("1e400"), std::nullopt);
    EXPECT_EQ(Eval::parseFiniteNumber("nan"), std::nullopt);
    EXPECT_EQ(Eval::parseFiniteNumber("12.5"), 12.5);
}

TEST(EvalArguments, RunIdIsTheUtcStartAndTheLastPieceOfTheModelId) {
    const std::chrono::sys_seconds start(std::chrono::seconds(1772366400));  // 2026-03-01 12:00:00 UTC
    EXPECT_EQ(Eval::runID({"mlx-community/Qwen2.5-0.5B-Instruct-4bit", "", std::nullopt}, start),
              "20260301T120000Z-Qwen2.5-0.5B-Instruct-4bit");
    EXPECT_EQ(Eval::runID({"plain", "", std::nullopt}, start), "20260301T120000Z-plain");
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
    const std::string catalogue =
        "MURVEL_MODEL_ID 'someone/unknown' is not in the model catalog. An uncatalogued override has no family, BOS "
        "flag, prompt template, or size \u2014 add it to ModelCatalog rather than pointing at an unknown id.";
    const std::vector<Case> cases{
        {{"--strategy", "nope"}, {}, "", available + "\n"},
        {{"--strategy", "nope", "--json"}, {}, nlohmann::json{{"error", available}}.dump() + "\n", ""},
        {{"--strategy", "raw-wide"}, {{"MURVEL_MODEL_ID", "someone/unknown"}}, "", catalogue + "\n"},
        {{"--strategy", "raw-wide", "--gate", "--json"},
         {},
         "{\"error\":\"--gate needs the path of a baseline run file.\"}\n",
         ""},
        {{"--strategy", "raw-wide", "--record", "--verbose"},
         {},
         "",
         "--record needs the path to write the run file to.\n"},
        {{"--triage"}, {}, "", "--triage needs the path to a recorded run.\n"},
        {{"--sensitivity", path("absent.json")}, {}, "", ""},
    };
    for (const auto& c : cases) {
        variables = c.variables;
        const auto result = run(c.arguments);
        EXPECT_EQ(result.code, 1) << c.arguments.front();
        EXPECT_EQ(result.out, c.out) << c.arguments.front();
        if (!c.err.empty()) {
            EXPECT_EQ(result.err, c.err) << c.arguments.front();
        }
    }
    EXPECT_TRUE(modelsMade.empty()) << "a refusal must come before any model is made";

    const auto missing = run({"--json", "--corpus", path("no-corpus.json")}, false);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "");
    EXPECT_EQ(missing.out.rfind("{\"error\":\"Could not load corpus: ", 0), 0u) << missing.out;
    EXPECT_NE(missing.out.find("\\/no-corpus.json"), std::string::npos) << "slashes are escaped: " << missing.out;
}

TEST_F(EvalHarness, ARecordedRunReplaysIdenticallyAndGatesAgainstItself) {
    const std::string recorded = path("run.json");
    const auto live = run({"--strategy", "raw-wide", "--split", "dev", "--record", recorded});
    ASSERT_EQ(live.code, 0) << live.err;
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
    EXPECT_EQ(replay.out, readFile(recorded) + "\n");
    EXPECT_EQ(replay.err, "") << "--json keeps progress off the terminal";

    const auto gated = run({"--replay", recorded, "--split", "dev", "--gate", recorded});
    EXPECT_EQ(gated.code, 0) << gated.out;
    EXPECT_NE(gated.out.find("\nGate vs " + recorded + ":\n"), std::string::npos) << gated.out;

    const auto otherSplit = run({"--replay", recorded, "--strategy", "raw-wide"});
    EXPECT_EQ(otherSplit.code, 1);
    EXPECT_EQ(otherSplit.err.rfind("Could not replay " + recorded + ": ", 0), 0u) << otherSplit.err;
}

// The run file cannot be written (a full disk, a folder in its place): the run
// is shown but the command fails, whether or not it is gated.
TEST_F(EvalHarness, ARunFileThatCannotBeWrittenFailsTheCommand) {
    const std::string baseline = path("baseline.json");
    ASSERT_EQ(run({"--strategy", "raw-wide", "--split", "dev", "--record", baseline}).code, 0);
    fs::create_directories(temp / "taken");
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
    const auto worse = run({"--strategy", "raw-wide", "--split", "dev", "--record", baseline, "--gate", baseline});
    EXPECT_EQ(worse.code, 1) << "gated against itself it would pass:\n" << worse.out;
    EXPECT_NE(readFile(baseline), before) << "the new run is still recorded";
}

TEST_F(EvalHarness, PerCaseReportsOfHeldOutRunsAreRefused) {
    const std::string all = path("all.json");
    ASSERT_EQ(run({"--strategy", "raw-wide", "--record", all}).code, 0);
    const std::string held = path("test.json");
    ASSERT_EQ(run({"--strategy", "raw-wide", "--split", "test", "--record", held}).code, 0);
    const auto verbose = run({"--replay", held, "--strategy", "raw-wide", "--split", "test", "--verbose"});
    EXPECT_EQ(verbose.code, 1);
    EXPECT_NE(verbose.err.find("\r--verbose reads individual held-out cases"), std::string::npos) << verbose.err;
    EXPECT_TRUE(fs::exists(held)) << "the recording stays";

    const auto triage = run({"--triage", all});
    EXPECT_EQ(triage.code, 1);
    EXPECT_EQ(triage.err,
              "--triage reads individual held-out cases, and the test split is sealed against tuning. Record a "
              "dev-split run (`scripts/run --eval --record dev-run.json`, --split dev) and triage that. Auditing "
              "the corpus itself? Pass --allow-test-split.\n");
    EXPECT_EQ(run({"--triage", all, "--allow-test-split"}).code, 0);
    const auto sensitivity = run({"--sensitivity", all});
    EXPECT_EQ(sensitivity.code, 0) << sensitivity.err;
    EXPECT_EQ(sensitivity.out.rfind("Murvel cost sensitivity \u2014 ", 0), 0u);
}

TEST_F(EvalHarness, LiveRunOnTheShippedTinyModelThroughTheRuntime) {
    const fs::path base = temp / "data";
    fs::create_directories(base / "models/local");
    fs::copy(fs::path(MURVEL_FIXTURES_DIR) / "models/tiny-qwen2-4bit", base / "models/local/tiny-qwen2-4bit",
             fs::copy_options::recursive);
    Eval::Environment environment;
    environment.out = &out;
    environment.err = &err;
    environment.variable = [](const std::string&) { return std::nullopt; };
    environment.physicalMemoryBytes = [] { return std::uint64_t(8) << 30; };
    environment.makeModel = [&](const ModelChoice&, const fs::path&) {
        return Eval::runtimeModel(ModelChoice::uncatalogued("local/tiny-qwen2-4bit"), base);
    };
    environment.now = [] { return std::chrono::sys_seconds(std::chrono::seconds(1772366400)); };
    const int code = Eval::run(
        {"murvel", "--eval", "--corpus", corpusPath().string(), "--split", "dev", "--strategy", "raw-wide", "--json"},
        environment);
    ASSERT_EQ(code, 0) << err.str();
    const auto run = nlohmann::json::parse(out.str());
    const auto& cases = run["strategies"][0]["cases"];
    ASSERT_FALSE(cases.empty());
    for (const auto& recorded : cases) EXPECT_FALSE(recorded.contains("error")) << recorded.dump();
}

}  // namespace
}  // namespace murvel
