// `murvel --eval --competitive` in-process over the generated private
// benchmark: the path rule, every refusal with its exact text and exit code,
// and whole runs with a scripted model and a scripted recogniser.

#include "EvalKit/ScriptedGenerator.hpp"
#include "EvalKitTests/Competitive/CompetitiveFixture.hpp"
#include "MurvelApp/Eval/CompetitiveMode.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace murvel {
namespace {

using namespace competitivefixture;

// Answers every request with "report tomorrow". The generator is a member, so the reference that
// generator() hands out is good only while the model lives. The download observer is dropped, so
// this model never reports download progress.
class ScriptedModel final : public Eval::LiveModel {
public:
    ScriptedModel() : generator_(ScriptedGenerator::Always{"report tomorrow", {}, {}}, true) {}
    TextGenerator& generator() override { return generator_; }
    void observeDownloads(std::function<void(double)>) override {}

private:
    ScriptedGenerator generator_;
};

// Googletest builds a new fixture for each test, so benchmark files, streams and logs do not carry
// over. modelsMade and recognised show how far a run got: both empty means it stopped before a
// screenshot was read or a model made.
struct CompetitiveMode : ::testing::Test {
    Benchmark bench;
    std::ostringstream out, err;
    std::vector<std::string> modelsMade;
    std::vector<fs::path> recognised;
    // run() reads this field at each call, so a test can put another recogniser in its place
    // between runs. dispatch() does not use it.
    CompetitiveCorpus::Recognizer recognizer = scriptedRecognizer(&recognised);

    void SetUp() override { bench.writeAll(); }

    Eval::Environment environment() {
        Eval::Environment e;
        e.out = &out;
        e.err = &err;
        // Every variable reads as unset, so settings of the machine running the tests cannot reach
        // the run through this hook.
        e.variable = [](const std::string&) { return std::optional<std::string>(); };
        // 64 GiB is 2^36 bytes, so the cast has to come before the shift: the same shift on a
        // 32-bit int would overflow.
        e.physicalMemoryBytes = [] { return std::uint64_t(64) << 30; };
        e.makeModel = [this](const ModelChoice& choice, const fs::path&) {
            modelsMade.push_back(choice.id);
            return std::unique_ptr<Eval::LiveModel>(new ScriptedModel);
        };
        // A fixed clock, 2026-03-01 12:00:00 UTC, keeps whatever is built from the start time the
        // same on every run.
        e.now = [] { return std::chrono::sys_seconds(std::chrono::seconds(1772366400)); };
        return e;
    }

    struct Result {
        int code;
        std::string out;
        std::string err;
    };

    // Straight into the mode, with the scripted recogniser.
    Result run(const std::vector<std::string>& flags) {
        // Both streams serve all runs of a test. Without emptying them, the exact comparisons
        // would also see the text of earlier runs.
        out.str("");
        err.str("");
        std::vector<std::string> list{"murvel", "--eval", "--competitive", bench.corpusPath.string()};
        list.insert(list.end(), flags.begin(), flags.end());
        Eval::Environment e = environment();
        int code;
        // The mode can end by throwing Eval::Exit, which becomes a plain code here so that
        // refusals and finished runs are checked alike. Other exceptions reach Googletest and fail
        // the test.
        try {
            code = Eval::competitive(e, Eval::Arguments(list), bench.corpusPath.string(), recognizer);
        } catch (const Eval::Exit& exit) {
            code = exit.code;
        }
        return {code, out.str(), err.str()};
    }

    // Through the whole --eval dispatch.
    Result dispatch(const std::vector<std::string>& arguments) {
        out.str("");
        err.str("");
        std::vector<std::string> list{"murvel", "--eval"};
        list.insert(list.end(), arguments.begin(), arguments.end());
        Eval::Environment e = environment();
        // Eval::run takes no recogniser, so this path picks its own, and it hands back a refusal's
        // exit code as its return value.
        const int code = Eval::run(list, e);
        return {code, out.str(), err.str()};
    }
};

TEST_F(CompetitiveMode, ThePathRuleLooksAtTheLastEvalFolder) {
    EXPECT_TRUE(Eval::isPrivateCompetitivePath("/x/eval/private/brindlet/corpus.json"));
    EXPECT_TRUE(Eval::isPrivateCompetitivePath("/x/eval/private/brindlet"));
    // Dot steps are resolved before the folders are compared: a/../b.json becomes b.json, still
    // inside eval/private/brindlet.
    EXPECT_TRUE(Eval::isPrivateCompetitivePath("/x/eval/./private/brindlet/a/../b.json"));
    // The last eval folder decides. Here corpus.json follows it, so the private/brindlet after the
    // first eval does not count.
    EXPECT_FALSE(Eval::isPrivateCompetitivePath("/x/eval/private/brindlet/eval/corpus.json"));
    EXPECT_FALSE(Eval::isPrivateCompetitivePath("/x/eval/private/Brindlet/corpus.json"));
    // Resolved, this is /x/eval/private/other/c.json, so passing through brindlet on the way is
    // not enough.
    EXPECT_FALSE(Eval::isPrivateCompetitivePath("/x/eval/private/brindlet/../other/c.json"));
    EXPECT_FALSE(Eval::isPrivateCompetitivePath("/x/eval/public/brindlet/c.json"));
    // Relative paths count from the working folder, which belongs to the whole process. It is put
    // back at the end, and the checks are EXPECT rather than ASSERT, so a failed one still gets
    // that far.
    const fs::path here = fs::current_path();
    fs::current_path(bench.folder);
    EXPECT_TRUE(Eval::isPrivateCompetitivePath("../brindlet/corpus.json"));
    EXPECT_TRUE(Eval::isPrivateCompetitivePath("corpus.json"));
    fs::current_path(here);
}

TEST_F(CompetitiveMode, RefusalsBeforeAnythingIsRead) {
    const std::string snapshot = bench.snapshotPath.string();
    auto r = dispatch({"--competitive", bench.corpusPath.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "--competitive needs --snapshot <private Brindlet snapshot>.\n");
    // --audit is itself a flag, so it does not count as the value of --snapshot. That is a usage
    // error with code 2, while a refused path gives 1.
    r = dispatch({"--competitive", bench.corpusPath.string(), "--snapshot", "--audit", "x"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("murvel: --snapshot needs a value\n\n", 0), 0u) << r.err;

    const std::string outside = (bench.temp.path() / "corpus.json").string();
    r = dispatch({"--competitive", outside, "--snapshot", snapshot});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Competitive benchmark data must live under eval/private/brindlet; refused " + outside + ".\n");
    // The default audit beside an outside corpus is named as computed.
    r = dispatch({"--competitive", outside, "--snapshot", snapshot, "--audit", bench.auditPath.string()});
    EXPECT_EQ(r.err, "Competitive benchmark data must live under eval/private/brindlet; refused " + outside + ".\n");

    r = run({"--snapshot", snapshot, "--record", "/tmp/run.json"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Competitive benchmark data must live under eval/private/brindlet; refused /tmp/run.json.\n");
    // A relative path is judged from the working folder, here not the benchmark's, but the message
    // names it as it was typed.
    r = run({"--snapshot", snapshot, "--blind-review", "review.json"});
    EXPECT_EQ(r.err, "Competitive benchmark data must live under eval/private/brindlet; refused review.json.\n");
    EXPECT_TRUE(modelsMade.empty());
    EXPECT_TRUE(recognised.empty());
}

TEST_F(CompetitiveMode, TheDispatchReadsTheScreenshotsWithTesseract) {
    // The generated screenshots are grey squares: Tesseract finds no text in them.
    const auto r = dispatch({"--competitive", bench.corpusPath.string(), "--snapshot", bench.snapshotPath.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "Could not load private competitive benchmark: Scenario p01 enables screenshot OCR but the saved image "
              "produced no text.\n");
}

TEST_F(CompetitiveMode, LoadFailuresAreOneLine) {
    const std::string snapshot = bench.snapshotPath.string();
    Json damaged = audit();
    damaged["product"]["name"] = "Other";
    bench.writeAudit(damaged);
    auto r = run({"--snapshot", snapshot});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Could not load private competitive benchmark: The audit describes Other, not Brindlet.\n");
    // --audit wins over the default beside the corpus.
    const fs::path goodAudit = bench.folder / "sub" / "audit.json";
    writeFile(goodAudit, audit().dump());
    // The default audit on disk is still the damaged one. Getting as far as the missing blind
    // review shows that the audit named by the flag was read instead.
    r = run({"--snapshot", snapshot, "--audit", goodAudit.string(), "--blind-review",
             (bench.folder / "none.json").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.find("Could not compare competitive artifacts: Blind review ") != std::string::npos) << r.err;
    bench.writeAudit(audit());

    // The run before got past loading and may have logged a model. Clearing the log makes the last
    // check speak of the next run alone.
    modelsMade.clear();
    recognizer = [](const fs::path&) { return std::optional<std::string>(); };
    r = run({"--snapshot", snapshot});
    EXPECT_EQ(r.err,
              "Could not load private competitive benchmark: Scenario p01 enables screenshot OCR but the saved image "
              "produced no text.\n");
    EXPECT_TRUE(modelsMade.empty());
}

TEST_F(CompetitiveMode, AWholeRunRecordsTheMergedOwnSideAndPrintsTheReport) {
    const fs::path record = bench.folder / "runs" / "murvel.json";
    fs::create_directories(record.parent_path());
    // This hash is not the corpus's own, so the review counts as no match: the report says pending
    // and the run still ends with 0.
    writeFile(bench.folder / "review.json", Json{{"corpus_sha256", "other"}, {"entries", Json::array()}}.dump());
    const auto r = run({"--snapshot", bench.snapshotPath.string(), "--record", record.string(), "--blind-review",
                        (bench.folder / "review.json").string(), "--json", "--strategy", "raw"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(
        r.out.starts_with("Running private competitive benchmark: 72 cases against frozen Brindlet 2.4.1 "
                          "build 812.\nMurvel competitive benchmark \u2014 frozen Brindlet snapshot\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("Blind preference: pending (no matching private review artifact).\n"));
    EXPECT_NE(r.out.find("  Murvel   mlx-community/Qwen2.5-1.5B-Instruct-4bit, length medium"), std::string::npos);
    // Progress for both passes, every fifth case and the last.
    EXPECT_NE(r.err.find("\r  Murvel: 69/69      "), std::string::npos);
    EXPECT_NE(r.err.find("\r  Murvel: 3/3      "), std::string::npos);
    // 7 is neither a multiple of five nor the last case of a pass, so no progress is printed for
    // it.
    EXPECT_EQ(r.err.find("\r  Murvel: 7/"), std::string::npos);
    // One entry for two passes: the model is made once and shared.
    EXPECT_EQ(modelsMade, (std::vector<std::string>{"mlx-community/Qwen2.5-1.5B-Instruct-4bit"}));
    EXPECT_EQ(recognised.size(), 66u);

    const RunArtifact recorded = RunArtifact::load(record.string());
    ASSERT_EQ(recorded.strategies.size(), 1u);
    // The flags asked for strategy raw, yet the run is recorded as as-shipped: --strategy does not
    // choose the strategy in this mode.
    EXPECT_EQ(recorded.strategies[0].name, "as-shipped");
    // The 69 cases of one pass and the 3 of the other end up in a single strategy, 72 in all.
    EXPECT_EQ(recorded.strategies[0].cases.size(), 72u);
    EXPECT_EQ(recorded.strategies[0].cases.front().id, "p01");
    EXPECT_EQ(recorded.strategies[0].cases.back().id, "a11");  // the pass without instructions comes last
    EXPECT_EQ(recorded.run.corpus.path, "private competitive corpus");
    EXPECT_EQ(recorded.run.corpus.caseCount, 72);
    EXPECT_TRUE(recorded.comparisons.empty());
    EXPECT_TRUE(recorded.run.id.ends_with("-Qwen2.5-1.5B-Instruct-4bit"));
}

TEST_F(CompetitiveMode, ACorpusWithoutInstructionScenariosRunsOnlyTheSecondPass) {
    Json c = corpus();
    for (auto& s : c["scenarios"]) {
        s["sources"]["custom_instructions"] = false;
        // The ablations that withheld only the instructions withhold the clipboard instead.
        if (s["id"] == "a03" || s["id"] == "a07" || s["id"] == "a11") s["sources"]["clipboard"] = false;
    }
    bench.writeCorpus(c);
    Json a = audit();
    // The audit's instructions are emptied too, so neither the corpus nor the audit carries any.
    a["config"]["persona"] = "";
    a["config"]["app_instructions"] = Json::object();
    bench.writeAudit(a);
    const auto loaded = CompetitiveCorpus::load(bench.corpusPath.string(), true);
    // The snapshot is built from the corpus and audit as rewritten on disk, so this has to follow
    // both writes. The one from SetUp was made for the unchanged files.
    snapshot(loaded, CompetitiveAudit::load(bench.auditPath.string())).write(bench.snapshotPath.string());
    const auto r = run({"--snapshot", bench.snapshotPath.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // All 72 cases run in one pass, where the unchanged corpus splits them into 69 and 3.
    EXPECT_NE(r.err.find("\r  Murvel: 72/72      "), std::string::npos);
    EXPECT_NE(r.out.find("  as-shipped              netValue"), std::string::npos);
}

}  // namespace
}  // namespace murvel
