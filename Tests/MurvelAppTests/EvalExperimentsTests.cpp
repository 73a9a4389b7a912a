// The model experiments of --eval: their reports and verdicts on scripted
// timings and counts, and each mode end to end on a real runtime.

#include "LocalLMTesting/ModelMaker.hpp"
#include "MurvelApp/Eval/CancelStress.hpp"
#include "MurvelApp/Eval/Eval.hpp"
#include "MurvelApp/Eval/SelfTest.hpp"
#include "MurvelApp/Eval/TypingLatency.hpp"
#include "MurvelBase/Error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

namespace murvel {
namespace {

namespace fs = std::filesystem;
namespace TL = Eval::TypingLatency;

// Runs TL::report for 2 cases and hands back its text. The exit code goes out through the optional
// pointer, so a test that only looks at the wording can leave it off.
std::string reportOf(const TL::Measurements& m, std::int64_t keystrokes, std::optional<double> ceiling,
                     int* code = nullptr) {
    std::ostringstream out;
    const int exit = TL::report(out, m, 2, keystrokes, ceiling);
    if (code) *code = exit;
    return out.str();
}

TEST(TypingLatencyReport, PercentilesAndTheWholeReportOnScriptedTimings) {
    // The input is deliberately unsorted: in order it reads 10, 20, 30, 40. With an even count the
    // median is the upper of the two middle values, 30, and not their mean of 25. Every p50 in the
    // report below follows this rule.
    EXPECT_EQ(TL::pct({40, 10, 30, 20}, 0.5), 30);
    EXPECT_EQ(TL::pct({40, 10, 30, 20}, 0.95), 40);
    // An empty list yields 0 instead of failing, so a caller that compares a percentile with a
    // budget has to check for an empty list itself.
    EXPECT_EQ(TL::pct({}, 0.95), 0);

    TL::Measurements m;
    // With two values, p50 is already the larger one, which is why the cold row shows 120.0 for
    // p50, p95 and max alike.
    m.coldMs = {120, 80};
    m.warmMs = {10, 20, 30, 40};
    m.firstGhostMs = {5, 20, 30, 40};
    // Zeros are left out of the decode row: only 3 and 5 remain, so the expected row says n=2
    // while the warm row says n=4, and its p50 is the upper value, 5.
    m.decodeTokens = {0, 3, 5, 0};
    // The report prints the name "mlx" as "model" and leaves "nil" as it is.
    m.answeredBy = {{"mlx", 5}, {"nil", 1}};
    int code = -1;
    // No ceiling is given here, so the report falls back to the 300 ms budget and the warm p95 of
    // 40 passes. The speed-up is the ratio of the two medians, 120 / 30 = 4.0.
    EXPECT_EQ(reportOf(m, 2, std::nullopt, &code),
              "\n2 cases \u00d7 2 keystrokes, cache left alone within a case:\n"
              "  cold (context switch)        n=2    p50   120.0 ms   p95   120.0 ms   max   120.0 ms\n"
              "  warm (next keystroke)        n=4    p50    30.0 ms   p95    40.0 ms   max    40.0 ms\n"
              "  warm \u2192 first ghost           n=4    p50    30.0 ms   p95    40.0 ms   max    40.0 ms\n"
              "  warm decode (tokens)         n=2    p50     5.0      p95     5.0      max     5.0\n"
              "\n  answered by: model 5, nil 1\n"
              "\n  warm is 4.0\u00d7 faster at p50 (120 ms \u2192 30 ms)\n"
              "\nThe release gate's `generate_p95_ms` describes the cold row only, because\n"
              "`EvalRunner.resetCachePerCase` is on. The warm row is what a user feels for every\n"
              "keystroke after the first in a context.\n"
              "\n  [PASS] warm p95 40 ms against a 300 ms budget (the ~300ms gap between keystrokes at 40 WPM)\n");
    EXPECT_EQ(code, 0);

    // The budget holds at equality; a lower one fails with its own figure.
    EXPECT_EQ(reportOf(m, 2, 40.0, &code).find("[PASS] warm p95 40 ms against a 40 ms budget"),
              reportOf(m, 2, 40.0).find("[PASS]"));
    EXPECT_EQ(code, 0);
    // The verdict compares unrounded values while the text rounds them. 40 exceeds 39.5 and fails,
    // yet the line reads "40 ms against a 40 ms budget" because 39.5 is printed as 40.
    const auto failed = reportOf(m, 2, 39.5, &code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(failed.find("  [FAIL] warm p95 40 ms against a 40 ms budget (the ~300ms gap between keystrokes at "
                          "40 WPM)\n  A suggestion slower than the gap between keystrokes is stale before it lands. "
                          "This is the arm the user waits on.\n"),
              std::string::npos)
        << failed;
    // A budget of 0 or less asks for the report only.
    const auto unjudged = reportOf(m, 2, 0.0, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(unjudged.find("budget"), std::string::npos);
}

TEST(TypingLatencyReport, NothingMeasuredIsNoPassAndTheDictionaryIsNoModelLatency) {
    // --keystrokes 0, or every request answered while the model loads: the
    // empty warm list's p95 of 0 must not pass, whatever the budget.
    TL::Measurements loading;
    loading.answeredBy = {{"dictionary.word", 6}};
    loading.withoutModel = 6;
    // A ceiling of 0 turns the judgement off when there are warm timings, as the test above shows.
    // Here it must still fail, since a run without a single warm timing has shown nothing at all.
    for (const std::optional<double> ceiling : {std::optional<double>(), std::optional<double>(0.0)}) {
        int code = -1;
        const auto text = reportOf(loading, 0, ceiling, &code);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(text.find("[PASS]"), std::string::npos);
        EXPECT_NE(text.find("\n  [FAIL] no warm keystroke was measured on the model \u2014 nothing to hold to a "
                            "budget.\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("\n  left out: 6 requests the model could not take (still loading, or its generation "
                            "failed); the dictionary answered them, so they are not model latency.\n"),
                  std::string::npos);
        EXPECT_NE(text.find("the model served 0/6 keystrokes"), std::string::npos);
    }

    // The model share: "mlx" and names holding "model" count, others do not.
    TL::Measurements m;
    m.warmMs = {10};
    // The share is counted over the requests in answeredBy: 2 for "mlx" plus 1 for "some-model"
    // against 7 from the dictionary gives 3 of 10, which is low enough for the warning.
    m.answeredBy = {{"mlx", 2}, {"some-model", 1}, {"dictionary.word", 7}};
    EXPECT_NE(reportOf(m, 1, std::nullopt)
                  .find("\n  \u26a0\ufe0e the model served 3/10 keystrokes \u2014 these numbers are mostly the "
                        "dictionary fallback, not the shipped model path. Treat them as invalid.\n"),
              std::string::npos);
    // Exactly half, 5 of 10, brings no warning, so the share has to fall below one half first.
    m.answeredBy = {{"mlx", 5}, {"dictionary.word", 5}};
    EXPECT_EQ(reportOf(m, 1, std::nullopt).find("the model served"), std::string::npos);
}

TEST(CancelStressSummary, AnyErrorFailsTheRun) {
    std::ostringstream clean;
    // The five figures are iterations, seconds, cancelled, completed and errors, in that order.
    // Zero iterations with zero errors still exit with 0, and the 0.2 seconds are printed as 0s.
    EXPECT_EQ(Eval::CancelStress::summary(clean, {0, 0.2, 0, 0, 0}), 0);
    EXPECT_EQ(clean.str(),
              "\n0 iterations in 0s \u2014 0 cancelled, 0 run to completion, 0 errors\n"
              "\nNo abort. That is evidence the cancellation path survived 0 attempts, not\n"
              "proof the race is gone \u2014 it is probabilistic, and the original only showed up live.\n"
              "Re-run with a larger --iterations after touching the cache, the prompt budget, or\n"
              "anything in the generate loop.\n");
    std::ostringstream broken;
    // The 343 cancelled and 57 completed runs already add up to 400, so the 2 errors are reported
    // beside that split. They alone turn the exit code to 1.
    EXPECT_EQ(Eval::CancelStress::summary(broken, {400, 61.4, 343, 57, 2}), 1);
    // Searching backwards from position 0 can match only at the very start, so comparing the
    // result with 0 is a starts-with check. The tests further down use the same form.
    EXPECT_EQ(broken.str().rfind("\n400 iterations in 61s \u2014 343 cancelled, 57 run to completion, 2 errors\n"
                                 "\n2 errors in 400 attempts: ",
                                 0),
              0u)
        << broken.str();
    EXPECT_EQ(broken.str().find("No abort"), std::string::npos);
}

// Builds an output that holds one logprob and one margin, the two figures that judge measures
// against a band.
GenerationOutput firstToken(float logprob, float margin) {
    GenerationOutput output;
    output.tokenLogprobs = {logprob};
    output.tokenMargins = {margin};
    return output;
}

TEST(SelfTestJudgement, BandsAllowancesAndTheirEdges) {
    // Without a logprob there is no band at all, even when a margin was recorded. Callers must
    // test the result before they dereference it, as the self-test does when it reports a missing
    // cold band.
    EXPECT_FALSE(Eval::SelfTest::bandOf({}, {1}));
    // The two logprobs lie only 0.01 apart. Taken as the allowance, that spread would fail a
    // result for a tiny numeric difference, so the allowance is raised to 0.0625.
    const auto narrow = *Eval::SelfTest::bandOf({-1.0f, -1.01f}, {2.0f});
    EXPECT_FLOAT_EQ(narrow.logprobAllowance, 0.0625f);  // a spread below the noise floor
    // Above the floor the allowance is the spread itself: -1.5 to -1.0 gives 0.5 for the logprob,
    // and 2.0 to 3.0 gives 1.0 for the margin.
    const auto band = *Eval::SelfTest::bandOf({-1.0f, -1.5f, -1.25f}, {2.0f, 3.0f});
    EXPECT_FLOAT_EQ(band.logprobLow, -1.5f);
    EXPECT_FLOAT_EQ(band.logprobAllowance, 0.5f);
    EXPECT_FLOAT_EQ(band.marginAllowance, 1.0f);

    // The logprob -0.5 lies 0.5 above the band's high of -1.0, and the margin 4.0 lies 1.0 above
    // 3.0, so both use up their allowance completely. These values have exact binary forms, so
    // rounding cannot tip the comparison at the edge.
    const auto atEdge = Eval::SelfTest::judge("  ", "  32 tokens", firstToken(-0.5f, 4.0f), band);
    EXPECT_TRUE(atEdge.passed) << "exactly high + allowance passes";
    EXPECT_EQ(atEdge.line,
              "  [PASS]   32 tokens   logprob -0.5000 (0.5000 past, allow 0.5000)   margin 4.0000 "
              "(1.0000 past, allow 1.0000)");
    // Here the margin sits inside its band and the logprob is 0.51 past with 0.5 allowed, so one
    // figure out of range is enough to fail.
    EXPECT_FALSE(Eval::SelfTest::judge("", "x", firstToken(-0.49f, 2.5f), band).passed);
    // Ordered comparisons with NaN are false, so a plain "past > allowance" test would let NaN
    // through. Both figures are tried in turn, each beside a partner that is within its band.
    EXPECT_FALSE(Eval::SelfTest::judge("", "x", firstToken(std::nanf(""), 2.5f), band).passed);
    EXPECT_FALSE(Eval::SelfTest::judge("", "x", firstToken(-1.2f, std::nanf("")), band).passed);
    const auto missing = Eval::SelfTest::judge("    ", "divergent prefix", std::nullopt, band);
    EXPECT_FALSE(missing.passed);
    EXPECT_EQ(missing.line, "    [FAIL] divergent prefix \u2014 no logprobs recorded");

    // A line break becomes a visible sign so that a preview stays on one report line, and longer
    // text is cut, here from 40 characters to 28.
    EXPECT_EQ(Eval::SelfTest::preview("a\nb"), "a\u23ceb");
    EXPECT_EQ(Eval::SelfTest::preview(std::string(40, 'x')), std::string(28, 'x'));
    EXPECT_EQ(Eval::SelfTest::margins(std::nullopt), "n/a");
    GenerationOutput five = firstToken(0, 1);
    // Five margins go in and four come out: the list is cut after the fourth, and each value is
    // printed with three decimals.
    five.tokenMargins = {1, 0.25f, 2, 3, 4};
    EXPECT_EQ(Eval::SelfTest::margins(five), "1.000 0.250 2.000 3.000");
}

// A model that cannot generate, whose cache claims sliding-window layers.
class BrokenModel final : public Eval::LiveModel {
    class Failing final : public TextGenerator {
    protected:
        GenerationOutput generateOutput(const GenerationRequest&, const GenerationConfig&,
                                        const CancellationToken&) override {
            throw Error("the weights are damaged");
        }
        // Passes on to the throwing method. Returning an empty optional would mean "not ready" and
        // not "failed", and the tests below need both ways of generating to fail.
        std::optional<GenerationOutput> generateOutputIfReady(const GenerationRequest& r, const GenerationConfig& c,
                                                              const CancellationToken& t) override {
            return generateOutput(r, c, t);
        }
        void resetRetainedCache() noexcept override {}
    };

public:
    // The reference points into this object, so it must not be used after the model is destroyed.
    TextGenerator& generator() override { return failing_; }
    void observeDownloads(std::function<void(double)>) override {}
    std::vector<ModelRuntime::CacheLayerInfo> cacheDiagnostics() override {
        // The first layer has a window of 512 and the second has none. The report lists
        // GrowingKVCache first although it comes second here, so its order does not follow this
        // list.
        return {{"RotatingKVCache", 0, 512}, {"GrowingKVCache", 0, std::nullopt}};
    }

private:
    Failing failing_;
};

struct Experiments : ::testing::Test {
    fs::path base;
    std::ostringstream out, err;
    // Makes the model for a run. run() goes through this member whenever a model is asked for, so
    // a test can exchange the model between two runs.
    std::function<std::unique_ptr<Eval::LiveModel>()> model;
    ModelChoice choice = ModelChoice::uncatalogued("local/tiny-qwen2-4bit");
    // Stands in for the process environment. A test sets a variable here and the real environment
    // stays untouched, so nothing has to be restored afterwards.
    std::map<std::string, std::string> variables;

    void SetUp() override {
        // mkdtemp replaces the six X characters in the buffer it is given, so the pattern has to
        // be a string that may be written to.
        std::string pattern = (fs::temp_directory_path() / "murvel-experiments-XXXXXX").string();
        base = mkdtemp(pattern.data());
    }
    void TearDown() override {
        // With an error code argument remove_all does not throw on a file system error, so a
        // cleanup problem cannot fail a test that has otherwise passed.
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    // The shipped tiny model, or a one-layer random model with its tokenizer
    // where a mode runs hundreds of prefills.
    void onRuntime(bool oneLayer = false) {
        const std::string name = oneLayer ? "one-layer" : "tiny-qwen2-4bit";
        // The folder has to match the model's name: "local/one-layer" is looked up below base as
        // models/local/one-layer. Changing one of the two means changing the other.
        const fs::path folder = base / "models/local" / name;
        if (oneLayer) {
            RandomModelSpec spec;
            spec.layers = 1;
            spec.heads = 2;
            spec.kvHeads = 1;
            // The weights are random, but the tokenizer comes from the fixture model, so real
            // corpus text can still be turned into tokens.
            spec.tokenizerSource = fs::path(MURVEL_FIXTURES_DIR) / "models/tiny-qwen2-4bit";
            writeRandomModel(folder, spec);
        } else {
            // The recursive copy creates the destination folder itself but not its parents, so
            // those have to exist first.
            fs::create_directories(folder.parent_path());
            fs::copy(fs::path(MURVEL_FIXTURES_DIR) / "models/tiny-qwen2-4bit", folder, fs::copy_options::recursive);
        }
        choice = ModelChoice::uncatalogued("local/" + name);
        // The lambda reads choice and base when it is called, not now, so it belongs to this
        // fixture and follows a later change of choice.
        model = [this] { return Eval::runtimeModel(choice, base); };
    }

    int run(std::vector<std::string> arguments) {
        // Both streams are emptied first, so they hold the output of the latest run only. A test
        // that still needs the earlier text must copy it before it calls run again.
        out.str("");
        err.str("");
        std::vector<std::string> list{
            "murvel", "--eval", "--corpus", std::string(MURVEL_SOURCE_DIR) + "/eval/corpus.json", "--split", "dev"};
        // The test's own arguments come after the fixed ones, which select the dev split of the
        // corpus in the source tree.
        list.insert(list.end(), arguments.begin(), arguments.end());
        Eval::Environment environment;
        environment.out = &out;
        environment.err = &err;
        environment.variable = [this](const std::string& name) -> std::optional<std::string> {
            if (auto found = variables.find(name); found != variables.end()) return found->second;
            return std::nullopt;
        };
        // Reports 8 GiB whatever the machine has. The cast comes before the shift because 8 << 30
        // does not fit a 32-bit int.
        environment.physicalMemoryBytes = [] { return std::uint64_t(8) << 30; };
        // The requested choice and folder are ignored: the test decides which model is used, even
        // when the arguments or the pinned choice name another one.
        environment.makeModel = [this](const ModelChoice&, const fs::path&) { return model(); };
        environment.now = [] { return std::chrono::sys_seconds(std::chrono::seconds(1772366400)); };
        environment.pinnedModel = choice;
        return Eval::run(list, environment);
    }
};

TEST_F(Experiments, SelfTestPassesOnTheRuntimeAndNoticesACorruptedCache) {
    onRuntime(true);
    ASSERT_EQ(run({"--selftest", "--compare"}), 0) << out.str();  // the self-test wins over --compare
    const std::string text = out.str();
    // The primitive checks come first and use made-up keys and values, so they are reported before
    // anything about the model.
    EXPECT_EQ(text.rfind("KV cache primitives (synthetic K/V, no model):\n  [PASS] ", 0), 0u) << text;
    EXPECT_NE(
        text.find("\nMurvel cache self-test \u2014 local/one-layer  [local/one-layer]\nlatency: cold full prefill "),
        std::string::npos);
    // The only layer has a growing cache without a window. There is nothing to enforce, so the
    // next check expects the window section to be absent altogether.
    EXPECT_NE(text.find("\ncache layers: 1\u00d7 GrowingKVCache\n\nlength sweep"), std::string::npos) << text;
    EXPECT_EQ(text.find("window enforcement"), std::string::npos);
    EXPECT_NE(text.find("\n\ncache self-test: 16/16 reuse distributions match cold  \u00b7  no sliding layers  \u00b7  "
                        "primitives sound\n"),
              std::string::npos)
        << text;

    // Proves that the self-test can fail: the model and the arguments stay the same, and only this
    // setting turns the exit code to 1.
    variables["MURVEL_CACHE_REUSE"] = "corrupt";
    EXPECT_EQ(run({"--selftest"}), 1) << out.str();
    EXPECT_EQ(out.str().find("16/16"), std::string::npos);
    // The same model passes again once the value is no longer "corrupt", so the failure above came
    // from the setting and not from the model.
    variables["MURVEL_CACHE_REUSE"] = "off";
    EXPECT_EQ(run({"--selftest"}), 0) << out.str();
}

TEST_F(Experiments, SelfTestCountsEveryFailedGenerationAsAFailedCase) {
    model = [] { return std::make_unique<BrokenModel>(); };
    EXPECT_EQ(run({"--selftest"}), 1);
    const std::string text = out.str();
    // The layer line is still printed after the failed latency generation, because it comes from
    // cacheDiagnostics, which works on this model. The capacity of 512 is that of its rotating
    // layer.
    EXPECT_NE(text.find("\nlatency: [FAIL] a generation failed\ncache layers: 1\u00d7 GrowingKVCache, 1\u00d7 "
                        "RotatingKVCache  sliding capacity 512\n"),
              std::string::npos)
        << text;
    // Two failed window generations are no evidence that the window holds.
    EXPECT_NE(text.find("window enforcement: -1-token prompt, model window 512  [FAIL] widened cache matches "
                        "window-sized cache\n  widened=\u201c<error>\u201d\n  stock  =\u201c<error>\u201d\n"),
              std::string::npos)
        << text;
    // A sweep length without a band is reported and counted.
    EXPECT_NE(text.find("\n  [FAIL]   -1 tokens \u2014 no cold band recorded\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  [FAIL] prompt 5 \u2014 no cold band recorded\n"), std::string::npos);
    EXPECT_NE(text.find("\n  [FAIL] half  a generation failed\n"), std::string::npos);
    // The primitives still count as sound because they need no model. The total is 22 here and 16
    // for the one-layer model, so it depends on the model under test.
    EXPECT_NE(text.find("\ncache self-test: 0/22 reuse distributions match cold  \u00b7  window NOT enforced  \u00b7  "
                        "primitives sound\n"),
              std::string::npos)
        << text;
}

TEST_F(Experiments, CancelStressOnTheTinyModel) {
    onRuntime();
    ASSERT_EQ(run({"--cancel-stress", "--iterations", "7"}), 0) << out.str() << err.str();
    const std::string text = out.str();
    EXPECT_EQ(text.rfind("Murvel cancellation stress \u2014 local/tiny-qwen2-4bit  [local/tiny-qwen2-4bit]\n"
                         "Loading weights\u2026\n\n7 iterations in ",
                         0),
              0u)
        << text;
    // The split has to come out as exactly 6 and 1, so it must not depend on how fast the machine
    // is, and a single short run covers both outcomes.
    EXPECT_NE(text.find(" \u2014 6 cancelled, 1 run to completion, 0 errors\n\nNo abort."), std::string::npos) << text;

    // A model that fails: its errors are counted, not hidden behind the dictionary.
    model = [] { return std::make_unique<BrokenModel>(); };
    EXPECT_EQ(run({"--cancel-stress", "--iterations", "7"}), 1);
    // The leading space matters: without it, a count such as "10 errors" would match as well.
    EXPECT_EQ(out.str().find(" 0 errors"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("No abort."), std::string::npos);
}

TEST_F(Experiments, TypingLatencyOnTheTinyModel) {
    onRuntime();
    // No budget: the report is what is checked, never the machine's speed.
    ASSERT_EQ(run({"--typing-latency", "--cases", "2", "--keystrokes", "3", "--max-warm-p95-ms", "0"}), 0) << out.str();
    const std::string text = out.str();
    EXPECT_EQ(text.rfind("Murvel typing latency \u2014 local/tiny-qwen2-4bit  [local/tiny-qwen2-4bit]\n"
                         "Loading weights\u2026\n\n2 cases \u00d7 3 keystrokes, cache left alone within a case:\n"
                         "  cold (context switch)        n=2    p50 ",
                         0),
              0u)
        << text;
    // Each case sends one cold request and then one for each keystroke, so 2 cases with 3
    // keystrokes give 2 cold and 6 warm timings.
    EXPECT_NE(text.find("\n  warm (next keystroke)        n=6    p50 "), std::string::npos) << text;
    EXPECT_EQ(text.find("left out"), std::string::npos) << "the warm-up loaded the model";

    // --verbose: a line for each request, with what the runtime fed, before the report.
    ASSERT_EQ(run({"--typing-latency", "--cases", "1", "--keystrokes", "2", "--max-warm-p95-ms", "0", "--verbose"}), 0);
    const std::string verbose = out.str();
    std::vector<std::string> requests;
    // "at" is the line break before a request, so the line starts at at + 1 and runs to the next
    // break. The search goes on from at + 1, which lets the break that ends one request also open
    // the next.
    for (std::size_t at = verbose.find("\n  request "); at != std::string::npos; at = verbose.find("\n  request ", at + 1))
        requests.push_back(verbose.substr(at + 1, verbose.find('\n', at + 1) - at - 1));
    ASSERT_EQ(requests.size(), 3u) << verbose;
    EXPECT_NE(requests[0].find(" 0.0  cold "), std::string::npos) << requests[0];
    // The label is the case and the position within it, both counted from 0: 0.0 is the cold
    // request of the first case and 0.1 its first warm keystroke.
    EXPECT_NE(requests[1].find(" 0.1  warm "), std::string::npos) << requests[1];
    EXPECT_NE(requests[1].find(" fed    "), std::string::npos) << requests[1];
    EXPECT_LT(verbose.find("  request "), verbose.find("1 cases \u00d7 2 keystrokes"));

    // A case needs a prefix longer than the keystrokes plus 8 characters: 100000 + 8 gives the
    // 100008 in the message. When no case qualifies, the run ends with an error instead of an
    // empty report.
    EXPECT_EQ(run({"--typing-latency", "--keystrokes", "100000"}), 1);
    EXPECT_EQ(err.str(), "No cases with a prefix longer than 100008 characters.\n");
    // A word in place of a number is refused. Reading it as 0 would quietly switch the judgement
    // off.
    EXPECT_EQ(run({"--typing-latency", "--max-warm-p95-ms", "fast"}), 1);
    EXPECT_EQ(err.str(), "--max-warm-p95-ms needs a number of milliseconds.\n");

    // Every request falls back to the dictionary: nothing was measured.
    model = [] { return std::make_unique<BrokenModel>(); };
    // All 3 requests are left out, one cold and two warm, so the warm list is empty and the run
    // fails without a budget being compared.
    EXPECT_EQ(run({"--typing-latency", "--cases", "1", "--keystrokes", "2"}), 1);
    EXPECT_NE(out.str().find("\n  left out: 3 requests the model could not take"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("[FAIL] no warm keystroke was measured"), std::string::npos);
    // A request the model did not answer has no runtime figures of its own to show.
    EXPECT_EQ(run({"--typing-latency", "--cases", "1", "--keystrokes", "2", "--verbose"}), 1);
    const std::string unanswered = out.str();
    const std::size_t line = unanswered.find("  request  0.1  warm ");
    ASSERT_NE(line, std::string::npos) << unanswered;
    const std::string request = unanswered.substr(line, unanswered.find('\n', line) - line);
    // -1 marks a figure that does not exist. A 0, or the numbers of an earlier request, would look
    // like a measurement.
    EXPECT_NE(request.find("fed   -1  prefill   -1.0 decode   -1.0 ms"), std::string::npos) << request;
}

}  // namespace
}  // namespace murvel
