// Latency of one keystroke through the shipped predictor over the model runtime: the time to the
// first partial suggestion and to the final one, when the keystroke extends the cached prompt by
// one word, and the same with the prompt cache emptied before each keystroke.
//
//   MURVEL_BENCH_MODEL_FOLDER=<model folder> build-bench/bin/ModelRuntimeBenchmarks
//
// Without the variable the tiny test model is used.

#include "ModelRuntime/ModelRuntime.hpp"
#include "PredictionEngine/ShippedSetup.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace murvel {

namespace {

class FolderDownloader final : public ModelDownloader {
public:
    explicit FolderDownloader(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path download(const std::string&, const std::optional<std::string>&,
                                   const std::vector<std::string>&, bool, const Progress&) const override {
        return folder_;
    }

private:
    std::filesystem::path folder_;
};

std::filesystem::path modelFolder() {
    if (const char* folder = std::getenv("MURVEL_BENCH_MODEL_FOLDER"); folder && *folder) return folder;
    return std::filesystem::path(MURVEL_FIXTURES_DIR) / "models" / "tiny-qwen2-4bit";
}

struct Bench {
    std::shared_ptr<ModelRuntime> runtime;
    std::shared_ptr<ModelPredictor> predictor;

    static Bench& shared() {
        static Bench bench = [] {
            Bench b;
            ModelChoice choice("local/bench-model", "Benchmark model", 300, true, ModelFamily::qwen2);
            b.runtime = std::make_shared<ModelRuntime>(
                choice, std::filesystem::temp_directory_path(), 3600,
                ModelRuntime::Parts{std::make_shared<FolderDownloader>(modelFolder()), nullptr, nullptr});
            ShippedSetup setup(choice, std::nullopt, CompletionLength::medium, "", {});
            b.predictor = setup.predictor(b.runtime);
            b.runtime->generate("Warm up the model.", GenerationConfig(2, 0, 1), nullptr);
            return b;
        }();
        return bench;
    }
};

const std::string document =
    "Hi Jordan,\n\nThanks for sending over the draft of the quarterly report. I read through it this morning and "
    "the numbers look right to me, but the section on customer retention could use a short summary at the top so "
    "that people who only skim it still get the main point. I also think we should move the chart about regional "
    "sales closer to the paragraph that discusses it. Could you take another pass at those two things before the "
    "meeting on Thursday? If it helps, I can set aside some time tomorrow afternoon to go through it together with";

TextContext contextFor(const std::string& before) {
    TextContext context;
    context.textBeforeCursor = before;
    return context;
}

void runKeystrokes(benchmark::State& state, bool reuseCache) {
    Bench& bench = Bench::shared();
    const std::string base = document;
    const std::string extended = document + " you";
    double firstTotal = 0, finalTotal = 0;
    int firstCount = 0;
    for (auto _ : state) {
        // The previous keystroke's prompt is what the cache holds.
        bench.predictor->complete(contextFor(base));
        if (!reuseCache) bench.runtime->resetPromptCache();
        auto start = std::chrono::steady_clock::now();
        std::optional<double> first;
        auto answer = bench.predictor->complete(contextFor(extended), [&](const Suggestion&) {
            if (!first) first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(answer);
        state.SetIterationTime(total);
        finalTotal += total;
        if (first) {
            firstTotal += *first;
            ++firstCount;
        }
    }
    auto reuse = bench.runtime->lastCacheReuse();
    state.counters["final_ms"] = 1000 * finalTotal / double(state.iterations());
    state.counters["first_partial_ms"] = firstCount ? 1000 * firstTotal / firstCount : -1;
    state.counters["partial_rate"] = double(firstCount) / double(state.iterations());
    if (reuse) {
        state.counters["prompt_tokens"] = reuse->promptTokens;
        state.counters["fed_tokens"] = reuse->fedTokens;
    }
}

void KeystrokeExtendingCachedPrompt(benchmark::State& state) {
    runKeystrokes(state, true);
}
void KeystrokeWithoutCacheReuse(benchmark::State& state) {
    runKeystrokes(state, false);
}

BENCHMARK(KeystrokeExtendingCachedPrompt)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(KeystrokeWithoutCacheReuse)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

}  // namespace murvel

BENCHMARK_MAIN();
