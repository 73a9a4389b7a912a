// The scoreboard after a corpus run: paired comparisons at 10,000 resamples
// plus the report (its cost-sensitivity block bootstraps 10,000 times too).
//   build-bench/bin/EvalKitBenchmarks --benchmark_filter=Scoreboard

#include "EvalKit/EvalCorpus.hpp"
#include "EvalKit/EvalRunner.hpp"
#include "EvalKit/Reports/ReportRenderer.hpp"
#include "EvalKit/ScriptedGenerator.hpp"
#include "MurvelBase/Unicode.hpp"

#include <benchmark/benchmark.h>

namespace murvel {
namespace {

// Times what follows a finished run: comparing its strategies pairwise and rendering the
// scoreboard as text. The run itself is made once before the loop, from scripted answers and with
// 0 resamples; each pass then replaces its comparisons with freshly computed ones and renders
// them, so both costs land in one figure.
void BM_ScoreboardWithPairedComparisons(benchmark::State& state) {
    const EvalCorpus corpus = EvalCorpus::load(std::string(MURVEL_SOURCE_DIR) + "/eval/corpus.json");
    const std::vector<EvalCase> cases = corpus.casesIn(std::nullopt);
    // Every other call answers the start of a plausible continuation.
    ScriptedGenerator generator(true, nullptr, [](const GenerationRequest&, int call) {
        // Even calls answer " the" and odd ones an empty string, so the scores rest on a mix of
        // both.
        return std::optional<ScriptedGenerator::Answer>(
            ScriptedGenerator::Answer{call % 2 == 0 ? " the" : "", {-0.5f}, {1.0f}});
    });
    GenerationConfig config = GenerationConfig::greedy();
    EvalStrategy second = EvalStrategy::raw(config);
    // Otherwise identical to the plain raw strategy; the name tells the two apart.
    second.name = "raw-second";
    RunMeta meta;
    meta.corpus = {corpus.path, corpus.sha256, corpus.version, "all", static_cast<int>(cases.size())};
    RunArtifact run = EvalRunner::run(cases, {EvalStrategy::rawWide(config), EvalStrategy::raw(config), second},
                                      generator, meta, EvalRunner::Options{false, false, 0, 42});
    const EvalRunner::Options options{false, false, 10000, 42};
    for (auto _ : state) {
        run.comparisons = EvalRunner::comparisons(run.strategies, options);
        std::string text = ReportRenderer::scoreboard(run, corpus.domains());
        benchmark::DoNotOptimize(text);
    }
    state.counters["cases"] = static_cast<double>(cases.size());
    // Read after the loop, so it counts the comparisons of the last pass.
    state.counters["comparisons"] = static_cast<double>(run.comparisons.size());
}
// Fixes the count at three passes instead of letting the library repeat until its minimum time is
// reached.
BENCHMARK(BM_ScoreboardWithPairedComparisons)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace murvel
