/*
 * Runs the whole bench through Bench::execute with scripted probes, a recorded sleep and a fake
 * model, then checks output, exit code and order of calls. Harness fills the environment and
 * queues one CPU or footprint value per probe call, while FakeModel logs what the bench asks of
 * it. The queues are consumed in order, so a bench that takes one more or one fewer sample shifts
 * the values that follow. Tests edit a queue entry or a harness field before run to create a
 * failure or a budget breach.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include <fstream>

#include "MurvelApp/Bench/Bench.hpp"
#include "MurvelCore/ModelCatalog.hpp"

namespace murvel {
namespace {

constexpr uint64_t MiB = 1ull << 20;

struct Calls {
    std::vector<std::string> log;
};

// Stands in for the engine: it logs each call, reports a download during the first generation, and
// returns fixed timings so that the report can be compared literally.
class FakeModel : public BenchModel {
public:
    FakeModel(Calls& calls, DownloadObserver observer, int failAt)
        : calls_(calls), observer_(std::move(observer)), failAt_(failAt) {}
    BenchGeneration generate(const std::string& prompt, BenchConfiguration configuration) override {
        // Indexed by the enum's numeric value, so the order must match the declaration of
        // BenchConfiguration.
        const char* names[] = {"warmUp", "autocomplete", "greedy"};
        calls_.log.push_back(std::string("generate ") + names[static_cast<int>(configuration)] + " " + prompt);
        // Progress is reported before the failure check below, so even a run that fails on its
        // first generation has download output.
        if (generations_ == 0) {
            observer_(0.5);
            observer_(1.0);
        }
        // The count starts at 1 on the first call, so a failAt of 0 never throws.
        if (++generations_ == failAt_) throw std::runtime_error("model folder is damaged");
        const bool greedy = configuration == BenchConfiguration::greedy;
        // Greedy yields 24 tokens in 240 ms and the others 2 in 20 ms. Both are 100 tokens/s, so
        // only the amount of work differs between them.
        return {greedy ? "rest of it all\nand more" : "help", greedy ? 24 : 2, 0.010, greedy ? 0.240 : 0.020};
    }
    BenchGpuMemory engineMemory() override {
        calls_.log.push_back("snapshot");
        ++snapshots_;
        // The peak rises from 310 to 330 MiB at the second snapshot, so a report that used only
        // the first one would show the wrong peak.
        return {300 * MiB, 20 * MiB, snapshots_ == 1 ? 310 * MiB : 330 * MiB};
    }
    void resetPromptCache() override { calls_.log.push_back("reset"); }
    void unloadNow() override { calls_.log.push_back("unload"); }

private:
    // A reference into the harness, so the log can still be read after the bench has released the
    // model.
    Calls& calls_;
    DownloadObserver observer_;
    int failAt_;
    int generations_ = 0;
    int snapshots_ = 0;
};

// Holds the scripted inputs and the recorded output of one run. The queues are used up by the run,
// so each run needs a new Harness.
struct Harness {
    std::ostringstream out, err;
    Calls calls;
    // Readings come in pairs, one that opens a window and one that closes it: idle before the load
    // (0.4), active (350.0), and idle after the unload (0.1). The closing value is the reported
    // figure.
    std::deque<std::optional<double>> cpu{0.0, 0.4, 0.0, 350.0, 0.0, 0.1};
    // baseline, after warm-up, after load, five runs, after the active window, five reclaim samples
    std::deque<std::optional<uint64_t>> footprint{40 * MiB,  400 * MiB, 410 * MiB, 420 * MiB, 430 * MiB,
                                                  480 * MiB, 440 * MiB, 450 * MiB, 460 * MiB, 120 * MiB,
                                                  90 * MiB,  95 * MiB,  92 * MiB,  100 * MiB};
    std::vector<std::chrono::milliseconds> sleeps;
    int failAt = 0;
    // Left empty by most tests, so the bench has to cope with an empty function here.
    std::function<bool(const ModelChoice&)> hasLocalCopy;

    int run(bool json, ModelChoice choice = ModelChoice::uncatalogued("local/tiny-qwen2-4bit")) {
        Bench::Environment env;
        env.out = &out;
        env.err = &err;
        env.json = json;
        env.choice = choice;
        env.physicalMemoryBytes = 16ull << 30;
        // The queue must hold a value for each call, since front() on an empty deque is undefined.
        // A run takes six CPU readings and fourteen footprints.
        env.cpuPercent = [this] {
            auto v = cpu.front();
            cpu.pop_front();
            return v;
        };
        env.footprintBytes = [this] {
            auto v = footprint.front();
            footprint.pop_front();
            return v;
        };
        // Records the duration without waiting, so tests run at once and can check the timing
        // plan.
        env.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
        env.makeModel = [this](const ModelChoice&, const std::filesystem::path&, DownloadObserver observer) {
            return std::make_unique<FakeModel>(calls, std::move(observer), failAt);
        };
        env.hasLocalCopy = hasLocalCopy;
        return Bench::execute(env);
    }
};

TEST(BenchRunTest, TextReportFollowsTheRun) {
    Harness h;
    EXPECT_EQ(h.run(false), 0);
    // The figures follow from the queues. Peak RSS is the largest run sample, 480 MB; the
    // after-unload figure is the lowest of five, 90 MB, and less the 40 MB baseline leaves 50 MB.
    // Idle CPU is the larger of 0.4 and 0.1. The active limit is 70% of 16384 MB, 11468.8, shown
    // as 11469.
    const std::string expected =
        "Murvel bench \u2014 local/tiny-qwen2-4bit  [local/tiny-qwen2-4bit]\n"
        "Measuring idle baseline over 1s\u2026\n"
        "RSS before load: 40 MB\n"
        "\n"
        "Warming (first run includes load)\u2026\n"
        "  warm                          first-token    10 ms     2 tok  100.0 tok/s   \u2192 \u201Chelp\u201D\n"
        "RSS after load: 410 MB   engine memory 300 MB / cache 20 MB\n"
        "\n"
        "Steady-state runs:\n"
        "  \u201CThanks so much for t\u2026\u201D       first-token    10 ms     2 tok  100.0 tok/s   \u2192 "
        "\u201Chelp\u201D\n"
        "  \u201CI wanted to follow u\u2026\u201D       first-token    10 ms     2 tok  100.0 tok/s   \u2192 "
        "\u201Chelp\u201D\n"
        "  \u201CThe quick brown fox \u2026\u201D       first-token    10 ms     2 tok  100.0 tok/s   \u2192 "
        "\u201Chelp\u201D\n"
        "  \u201CLet me know if you h\u2026\u201D       first-token    10 ms     2 tok  100.0 tok/s   \u2192 "
        "\u201Chelp\u201D\n"
        "  \u201CIn conclusion, the m\u2026\u201D       first-token    10 ms     2 tok  100.0 tok/s   \u2192 "
        "\u201Chelp\u201D\n"
        "\n"
        "Average first-token: 10 ms   |   100.0 tokens/s   |   2.0 tokens  20 ms decode\n"
        "Stop strings: greedy 24 tok / 240 ms decode  \u2192  shipped 2 tok / 20 ms decode\n"
        "Peak RSS: 480 MB   Peak engine memory: 330 MB\n"
        "After idle-unload RSS: 90 MB   residual vs baseline: 50 MB   (floor of 5 over 3s, high 120 MB)\n"
        "Idle CPU: 0.4% (before load 0.4%, after unload 0.1%)   Active CPU: 350.0%\n"
        "\n"
        "Budget: PASS \u2713  (active \u2264 11469 MB, idle \u2264 300 MB, idle CPU \u2264 2.0%, reclaim residual "
        "\u2264 200 MB)\n"
        "Note: the model's download size is unknown, so the active limit is 70% of installed memory and cannot "
        "catch a model that uses too much.\n";
    EXPECT_EQ(h.out.str(), expected);
    // Progress goes to the error stream, which keeps the report on the output stream free of
    // carriage returns.
    EXPECT_EQ(h.err.str(), "\r  downloading 50%   \r  downloading 100%   ");
    // One second for the idle baseline, then five waits of 600 ms that make up the 3 s reclaim
    // period. The idle CPU window after the unload adds no wait of its own.
    EXPECT_EQ(h.sleeps,
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000), std::chrono::milliseconds(600),
                                                      std::chrono::milliseconds(600), std::chrono::milliseconds(600),
                                                      std::chrono::milliseconds(600), std::chrono::milliseconds(600)}));
    // The second snapshot comes after the five steady runs and before the greedy comparison, so
    // the comparison does not affect the engine peak. Both sides of the comparison use the same
    // prompt, and the reset before each one keeps the second from gaining from the first.
    const std::vector<std::string> calls = {"generate warmUp Thanks so much for the ",
                                            "snapshot",
                                            "generate autocomplete Thanks so much for the ",
                                            "generate autocomplete I wanted to follow up on our ",
                                            "generate autocomplete The quick brown fox ",
                                            "generate autocomplete Let me know if you have any ",
                                            "generate autocomplete In conclusion, the most important ",
                                            "snapshot",
                                            "reset",
                                            "generate greedy Thanks so much for the ",
                                            "reset",
                                            "generate autocomplete Thanks so much for the ",
                                            "unload"};
    EXPECT_EQ(h.calls.log, calls);
    // Empty queues prove that the run took exactly the scripted number of samples; a leftover
    // value would mean a skipped measurement.
    EXPECT_TRUE(h.footprint.empty());
    EXPECT_TRUE(h.cpu.empty());
}

// A model that is not on this machine is named, with its size, before the run fetches it.
TEST(BenchRunTest, AModelToDownloadIsAnnouncedFirst) {
    const ModelChoice catalogued = ModelCatalog::defaultChoice(16ull << 30);
    // Fatal on purpose: with a size of zero, the notice checks below would not be testing a known
    // size.
    ASSERT_GT(catalogued.approxDownloadMB, 0);
    for (const bool json : {false, true}) {
        Harness h;
        h.hasLocalCopy = [](const ModelChoice&) { return false; };
        EXPECT_EQ(h.run(json, catalogued), 0);
        const std::string notice = Bench::downloadNotice(catalogued, false);
        // rfind with position 0 matches only at the start, so this requires the notice to come
        // before the download progress.
        EXPECT_EQ(h.err.str().rfind(notice, 0), 0u) << h.err.str();
        for (const std::string& part : {"No copy of " + catalogued.id, std::string(" MB)"),
                                        std::string("scripts/run --bench"), std::string("MURVEL_MODEL_ID")}) {
            EXPECT_NE(notice.find(part), std::string::npos) << notice;
        }
        if (json) {
            // The notice must stay off the output stream in JSON mode, or the object could not be
            // parsed.
            EXPECT_EQ(h.out.str().front(), '{');
        }
    }
    EXPECT_EQ(Bench::downloadNotice(catalogued, true), "");
    // This id gets no notice even though no copy is reported, while the org/other id below does
    // and has its size given as unknown.
    EXPECT_EQ(Bench::downloadNotice(ModelChoice::uncatalogued("local/tiny-qwen2-4bit"), false), "");
    EXPECT_NE(Bench::downloadNotice(ModelChoice::uncatalogued("org/other"), false).find("(of unknown size)"),
              std::string::npos);
}

TEST(BenchRunTest, JsonModePrintsOnlyTheObject) {
    Harness h;
    // Indices 9 to 13 are the five reclaim samples, so this is the first of them and the next line
    // changes the second.
    h.footprint[9] = 600 * MiB;      // an idle footprint over the limit...
    h.footprint[10] = std::nullopt;  // ...and a reclaim sample that could not be read
    // The explicit size of 300 MB gives the model a size-based active limit instead of the share
    // of installed memory.
    EXPECT_EQ(h.run(true, ModelChoice("local/m", "Model M", 300, false)), 1);
    const auto object = nlohmann::json::parse(h.out.str());
    EXPECT_EQ(h.out.str().back(), '\n');
    // The same 27 keys that the JSON report test lists by name.
    EXPECT_EQ(object.size(), 27u);
    EXPECT_EQ(object["model_id"], "local/m");
    EXPECT_EQ(object["model_display"], "Model M");
    EXPECT_EQ(object["pass"], false);
    EXPECT_EQ(object["peak_footprint_bytes"], 480 * MiB);
    EXPECT_EQ(object["footprint_after_load_bytes"], 410 * MiB);
    EXPECT_EQ(object["gpu_peak_bytes"], 330 * MiB);
    EXPECT_EQ(object["stop_unstopped_tokens"], 24);
    EXPECT_DOUBLE_EQ(object["avg_generate_ms"].get<double>(), 20.0);
    // One unreadable sample makes the whole floor unavailable. The lowest of the other four, 92
    // MiB, is not used, because the missing sample might have been lower. The residual depends on
    // the floor and is lost with it.
    EXPECT_TRUE(object["after_unload_footprint_bytes"].is_null());
    EXPECT_TRUE(object["reclaim_residual_bytes"].is_null());
    EXPECT_EQ(object["breaches"], nlohmann::json::parse(R"([
      {"actual":"unavailable","limit":"300 MB","metric":"idle footprint"},
      {"actual":"unavailable","limit":"200 MB","metric":"reclaim residual"}])"));
    EXPECT_NE(h.err.str().find("downloading 100%"), std::string::npos);
}

TEST(BenchRunTest, FailedIdleCpuWindowIsUnavailable) {
    Harness h;
    // Only the window before the load fails; the one after the unload still reads 0.1. The
    // combined figure must be unavailable and breach the limit, not fall back to the good window.
    h.cpu[0] = std::nullopt;  // the window could not be opened
    h.cpu[1] = std::nullopt;
    EXPECT_EQ(h.run(false), 1);
    EXPECT_NE(
        h.out.str().find("Idle CPU: unavailable (before load unavailable, after unload 0.1%)   Active CPU: 350.0%\n"),
        std::string::npos);
    EXPECT_NE(h.out.str().find("  - idle CPU: unavailable exceeds limit 2.0%\n"), std::string::npos);
}

// A runtime whose idle timer spins after the unload is quiet before the load: only the second
// window shows it, and the worse window is the figure.
TEST(BenchRunTest, IdleCpuAfterTheUnloadCountsWhenWorse) {
    Harness h;
    // Index 5 is the closing reading of the last window, the one after the unload.
    h.cpu[5] = 99.5;
    EXPECT_EQ(h.run(false), 1);
    EXPECT_NE(h.out.str().find("Idle CPU: 99.5% (before load 0.4%, after unload 99.5%)"), std::string::npos);
    EXPECT_NE(h.out.str().find("  - idle CPU: 99.5% exceeds limit 2.0%\n"), std::string::npos);
}

// One short fast run must not lift the headline: it is total tokens over total decode time.
TEST(BenchRunTest, HeadlineRateIsTotalTokensOverTotalDecodeTime) {
    // Gives the steady runs different speeds, which FakeModel cannot do because its autocomplete
    // timings are constant.
    struct Uneven : BenchModel {
        int runs = 0;
        BenchGeneration generate(const std::string&, BenchConfiguration configuration) override {
            // The configuration test comes first, so the warm-up does not advance the count. Once
            // five autocomplete runs are counted, the later stop-string run falls through to the
            // constant result.
            if (configuration != BenchConfiguration::autocomplete || runs++ >= 5) return {"x", 2, 0.01, 0.02};
            // runs is already incremented here, so 1 means the first steady run: 4 tokens at 4221
            // tokens/s. The other four produce 20 tokens each in 0.05 s, or 400 tokens/s.
            return runs == 1 ? BenchGeneration{"x", 4, 0.01, 4.0 / 4221} : BenchGeneration{"x", 20, 0.01, 20.0 / 400};
        }
        BenchGpuMemory engineMemory() override { return {}; }
        void resetPromptCache() override {}
        void unloadNow() override {}
    };
    Harness h;
    // Built by hand because Harness::run would install FakeModel. The probes return constants, so
    // the number of samples does not matter here.
    Bench::Environment env;
    env.out = &h.out;
    env.err = &h.err;
    env.choice = ModelChoice("local/m", "Model M", 300, false);
    env.physicalMemoryBytes = 16ull << 30;
    env.cpuPercent = [] { return std::optional<double>(0.0); };
    env.footprintBytes = [] { return std::optional<uint64_t>(10 * MiB); };
    env.sleep = [](std::chrono::milliseconds) {};
    env.makeModel = [](const ModelChoice&, const std::filesystem::path&, DownloadObserver) {
        return std::make_unique<Uneven>();
    };
    Bench::execute(env);
    // 84 tokens in 4/4221 + 4 × 0.05 s: about 418 tokens/s (the mean of the rates would say 1164).
    EXPECT_NE(h.out.str().find("|   418.0 tokens/s   |"), std::string::npos) << h.out.str();
    // The model has a known size, so the note about an unknown download size must not appear.
    EXPECT_EQ(h.out.str().find("Note: the model's download size is unknown"), std::string::npos);
}

TEST(BenchRunTest, GenerationFailureEndsTheRun) {
    // Generation 1 is the warm-up, 2 to 6 are the steady runs and 7 is the greedy comparison, so
    // the three values fail in three different phases.
    for (int failAt : {1, 4, 7}) {
        Harness text;
        text.failAt = failAt;
        EXPECT_EQ(text.run(false), 1);
        const std::string out = text.out.str();
        // 39 is the length of the expected ending, counting both line breaks. It must be the last
        // thing printed, after whatever the report had already written.
        EXPECT_EQ(out.substr(out.size() - 39), "\nBench failed: model folder is damaged\n") << failAt;
        EXPECT_EQ(out.find("Budget"), std::string::npos);

        Harness json;
        json.failAt = failAt;
        EXPECT_EQ(json.run(true), 1);
        // In JSON mode nothing may precede the error object, even when the failure comes late in
        // the run.
        EXPECT_EQ(json.out.str(), "{\"error\":\"model folder is damaged\"}\n");
    }
}

TEST(BenchRunTest, ChoosesThePinnedModelEvenWhenUncatalogued) {
    const auto pinned = Bench::chooseModel("local/tiny-qwen2-4bit", 16ull << 30);
    EXPECT_EQ(pinned.id, "local/tiny-qwen2-4bit");
    EXPECT_EQ(pinned.displayName, "local/tiny-qwen2-4bit");
    // An id outside the catalogue is kept instead of being replaced by a default. Its size of 0
    // means unknown, which is what leads to the memory-based limit and its note.
    EXPECT_EQ(pinned.approxDownloadMB, 0);
    EXPECT_EQ(Bench::chooseModel("", 4ull << 30).id, Bench::chooseModel(std::nullopt, 4ull << 30).id);
    // With no pin the choice has a known size, unlike the pinned id above.
    EXPECT_NE(Bench::chooseModel(std::nullopt, 4ull << 30).approxDownloadMB, 0);
}

}  // namespace
}  // namespace murvel
