// Replaying a recorded run should be limited by scoring, not by I/O:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURVEL_BUILD_BENCHMARKS=ON
//   ninja -C build-bench EvalKitBenchmarks && build-bench/bin/EvalKitBenchmarks

#include "EvalKit/EvalCorpus.hpp"
#include "EvalKit/EvalRunner.hpp"
#include "EvalKit/ReplayGenerator.hpp"
#include "EvalKit/RequestFingerprint.hpp"
#include "EvalKit/ScriptedGenerator.hpp"
#include "EvalKit/StrategyCatalog.hpp"
#include "MurvelBase/Unicode.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

namespace murvel {
namespace {

// Times four stages of an evaluation over the corpus: loading it, replaying a recorded run,
// comparing strategies, and turning a run into text and back. The last three first build a
// recording with record(), which takes its answers from a script instead of a model, and do so
// before their loops, so that only the stage itself is timed.
const std::string corpusPath = std::string(MURVEL_SOURCE_DIR) + "/eval/corpus.json";

// The default list of a replay run: 40 strategies answered by one recording.
std::vector<EvalStrategy> strategies() {
    return StrategyCatalog::replayable();
}

// A recording whose outputs are the start of each case's gold.
RunArtifact record(const EvalCorpus& corpus, const std::vector<EvalCase>& cases) {
    auto answers = std::make_shared<std::map<std::string, std::string>>();
    for (const EvalCase& c : cases) {
        // A case that yields no raw request is left out of the map. Cases with the same request
        // share one entry, and the gold of the later one wins.
        if (auto request = rawRequest(c.textContext(), 2048)) {
            (*answers)[RequestFingerprint::fingerprint(*request)] = std::string(Unicode::prefix(c.gold, 16));
        }
    }
    // A request that matches no recorded fingerprint still gets an answer, with empty text, rather
    // than a missing one. The lambda shares ownership of the map, so copies of it stay cheap and
    // valid.
    ScriptedGenerator live(true, nullptr, [answers](const GenerationRequest& request, int) {
        const auto it = answers->find(RequestFingerprint::fingerprint(request));
        return std::optional<ScriptedGenerator::Answer>(
            ScriptedGenerator::Answer{it == answers->end() ? "" : it->second, {-0.5f, -0.25f}, {1.0f, 0.5f}});
    });
    RunMeta meta;
    meta.corpus = {corpus.path, corpus.sha256, corpus.version, "all", static_cast<int>(cases.size())};
    return EvalRunner::run(cases, strategies(), live, meta, EvalRunner::Options{false, false, 0, 42});
}

void BM_LoadCorpus(benchmark::State& state) {
    std::size_t cases = 0;
    for (auto _ : state) {
        const EvalCorpus corpus = EvalCorpus::load(corpusPath);
        cases = corpus.cases.size();
        benchmark::DoNotOptimize(cases);
    }
    state.counters["cases"] = static_cast<double>(cases);
}
BENCHMARK(BM_LoadCorpus)->Unit(benchmark::kMillisecond);

void BM_ReplayRun(benchmark::State& state) {
    const EvalCorpus corpus = EvalCorpus::load(corpusPath);
    const std::vector<EvalCase> cases = corpus.casesIn(std::nullopt);
    const RunArtifact recording = record(corpus, cases);
    // The checksum and the "all" label are the same values record() put into the recording's meta.
    ReplayGenerator replay(recording, corpus.sha256, "all", std::nullopt);
    const auto list = strategies();
    RunMeta meta = recording.run;
    // Comparisons are timed separately; this measures the per-case path.
    const EvalRunner::Options options{false, false, 0, 42};
    for (auto _ : state) {
        benchmark::DoNotOptimize(EvalRunner::run(cases, list, replay, meta, options));
    }
    // An item is one case under one strategy: 10 cases and 40 strategies would make 400 items a
    // pass.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cases.size() * list.size()));
    state.counters["cases_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * cases.size() * list.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReplayRun)->Unit(benchmark::kMillisecond);

void BM_Comparisons(benchmark::State& state) {
    const EvalCorpus corpus = EvalCorpus::load(corpusPath);
    const RunArtifact recording = record(corpus, corpus.casesIn(std::nullopt));
    // Asks for 10000 resamples where record() asked for 0, so the bootstrap's cost falls inside
    // this loop.
    const EvalRunner::Options options{false, false, 10000, 42};
    for (auto _ : state) benchmark::DoNotOptimize(EvalRunner::comparisons(recording.strategies, options));
}
BENCHMARK(BM_Comparisons)->Unit(benchmark::kMillisecond);

void BM_WriteAndLoadRunFile(benchmark::State& state) {
    const EvalCorpus corpus = EvalCorpus::load(corpusPath);
    const RunArtifact recording = record(corpus, corpus.casesIn(std::nullopt));
    const std::string text = recording.encoded();
    // Encoding is repeated here so that a pass covers both directions; the text made above only
    // supplies the size, counted once a pass.
    for (auto _ : state) benchmark::DoNotOptimize(RunArtifact::decode(recording.encoded(), "bench"));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WriteAndLoadRunFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murvel

// Supplies main for the whole executable, including benchmarks registered in other source files.
BENCHMARK_MAIN();
