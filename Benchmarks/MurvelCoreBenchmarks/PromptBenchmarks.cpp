// The per-keystroke cost of the prompt and output paths, next to a model
// call: assembling a full section prompt, and cleaning and gating one output.
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURVEL_BUILD_BENCHMARKS=ON
//   ninja -C build-bench MurvelCoreBenchmarks && build-bench/bin/MurvelCoreBenchmarks

#include <benchmark/benchmark.h>

#include "MurvelCore/CompletionLength.hpp"
#include "MurvelCore/CompletionPrompt.hpp"
#include "MurvelCore/ConfidenceGate.hpp"
#include "MurvelCore/GenerationStop.hpp"
#include "MurvelCore/ModelCatalog.hpp"
#include "MurvelCore/PromptAssembly.hpp"
#include "MurvelCore/PromptScaffold.hpp"
#include "MurvelCore/UnpredictableToken.hpp"

namespace murvel {
namespace {

// A 4,000-character document with the caret inside it, and every kind of
// context, so that all ten sections are collected and several must be cut.
TextContext fullContext() {
    std::string document;
    for (int i = 0; document.size() < 4000; ++i)
        document += "Paragraph " + std::to_string(i) +
                    " of the quarterly report explains how the team shipped the new importer, "
                    "what it cost, and which customers asked for it first. ";
    document.resize(4000);
    TextContext context;
    context.textBeforeCursor = document.substr(0, 3500) + " We would like to thank the ";
    context.textAfterCursor = document.substr(3500);
    context.appBundleID = "org.example.mail";
    context.appName = "Mail";
    context.fieldLabel = "Message body";
    context.windowTitle = "Re: Quarterly report \u2014 draft";
    context.documentURL = "mailto:team@example.org";
    context.clipboardText = document.substr(100, 700);
    context.screenText = document.substr(900, 1000);
    return context;
}

const std::string persona =
    "I am Ada, an engineering manager.\n\nI write short, friendly emails in British English and sign with my first "
    "name.";
const std::string instructions = "In Mail, keep replies under five sentences.";

void BM_AssembleFullPrompt(benchmark::State& state, const ModelChoice& model) {
    const TextContext context = fullContext();
    std::size_t included = 0;
    for (auto _ : state) {
        auto prompt = PromptAssembly::build(context, model, HeuristicTokenCounter::shared(),
                                            PromptAssembly::totalBudgetTokens, std::nullopt, persona, instructions);
        included = prompt->included().size();
        benchmark::DoNotOptimize(prompt);
    }
    state.counters["sections"] = static_cast<double>(included);
}
BENCHMARK_CAPTURE(BM_AssembleFullPrompt, chat, ModelCatalog::halfB())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AssembleFullPrompt, base, ModelCatalog::gemma4E2BBase())->Unit(benchmark::kMicrosecond);

void BM_ChatParts(benchmark::State& state) {
    const TextContext context = fullContext();
    for (auto _ : state) benchmark::DoNotOptimize(CompletionPrompt::buildParts(context));
}
BENCHMARK(BM_ChatParts)->Unit(benchmark::kMicrosecond);

// Every check runs: the caret ends a plain word, so nothing vetoes early.
void BM_PreGenerationGate(benchmark::State& state) {
    TextContext context = fullContext();
    context.textBeforeCursor += "everyone";
    ConfidenceGate::Policy policy = ConfidenceGate::Policy::shipped();
    policy.suppressOnSuspectedTypo = true;
    policy.suppressInsideIdentifier = true;
    policy.suppressedCaretTypes = {CaretType::shortPrefix};
    for (auto _ : state) benchmark::DoNotOptimize(ConfidenceGate::evaluate(context, policy));
}
BENCHMARK(BM_PreGenerationGate)->Unit(benchmark::kMicrosecond);

// What the predictor does with one final output: clean it, then the
// scaffold, invented-value and post-generation checks.
void BM_CleanAndGateOutput(benchmark::State& state) {
    const TextContext context = fullContext();
    GenerationOutput output;
    output.text = " team for their patience during the migration, and the customers who tested early builds.";
    output.tokenCount = 18;
    output.tokenLogprobs.assign(18, -0.4f);
    output.tokenMargins.assign(18, 1.2f);
    const CompletionPrompt::CleanPolicy policy = cleanPolicy(CompletionLength::medium);
    const std::vector<std::string>& markers = StopMarkers::chatML().endMarkers;
    for (auto _ : state) {
        std::string ghost = CompletionPrompt::clean(output.text, context.textBeforeCursor, policy, markers,
                                                    output.leadingMargin(ConfidenceGate::leadingTokenCount));
        bool withheld = CompletionPrompt::reproducesScaffold(output.text) ||
                        CompletionPrompt::reproducesScaffold(ghost) ||
                        UnpredictableToken::ghostInventsValue(context.textBeforeCursor, ghost);
        auto verdict = ConfidenceGate::evaluate(output, ConfidenceGate::Policy::shipped());
        benchmark::DoNotOptimize(ghost);
        benchmark::DoNotOptimize(withheld);
        benchmark::DoNotOptimize(verdict);
    }
}
BENCHMARK(BM_CleanAndGateOutput)->Unit(benchmark::kMicrosecond);

// The settle and scaffold tests run after every streamed token.
void BM_PerTokenChecks(benchmark::State& state) {
    const TextContext context = fullContext();
    GenerationConfig::Settle settle{cleanPolicy(CompletionLength::medium), context.textBeforeCursor,
                                    StopMarkers::chatML().endMarkers};
    const std::string partial = " team for their patience during the";
    const auto stops = GenerationConfig::autocomplete().stopStrings;
    for (auto _ : state) {
        bool stop = GenerationStop::shouldStop(partial, stops, true);
        bool settled = settle.isSettled(partial, [] { return std::optional<float>(0.8f); });
        bool scaffold = CompletionPrompt::mayBecomeScaffold(partial);
        benchmark::DoNotOptimize(stop);
        benchmark::DoNotOptimize(settled);
        benchmark::DoNotOptimize(scaffold);
    }
}
BENCHMARK(BM_PerTokenChecks)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace murvel

BENCHMARK_MAIN();
