/*
 * Measures strategies by running them over evaluation cases and recording what each one suggested,
 * how long it took and how it scored. A strategy with a predictor factory goes through its
 * predictor chain; one without it calls the generator directly and applies the confidence gate
 * here, before and after generation. Both ways fill the same Working record, which is then scored,
 * triaged and stored in case order. The chain gets the generator through a wrapper that notes
 * failures the chain would otherwise hide. Strategies run one after another on one shared
 * generator, and comparisons are made once all have finished.
 */
#include "EvalKit/EvalRunner.hpp"

#include "EvalKit/FailureTriage.hpp"
#include "EvalKit/RequestFingerprint.hpp"
#include "EvalKit/Scoring.hpp"
#include "MurvelCore/CompletionPromptClean.hpp"
#include "MurvelCore/StopMarkers.hpp"

#include <chrono>
#include <exception>
#include <utility>

namespace murvel::EvalRunner {

GateSpec recordedGate() {
    return GateSpec{};
}

namespace {

// What one case produced, before scoring. Each case starts from a fresh one, so a case for which
// nothing ran keeps the defaults: empty text, no error and zero times.
struct Working {
    std::string raw;
    std::string suggestion;
    std::optional<std::string> source;
    int tokens = 0;
    std::optional<std::string> error;
    double promptMs = 0;
    double generateMs = 0;
    std::optional<std::vector<double>> tokenLogprobs;
    std::optional<std::vector<double>> tokenMargins;
    std::optional<double> confidence;
    std::optional<double> margin;
};

// An empty list becomes no value, so the artifact tells "no signal recorded" from a list of
// numbers.
std::optional<std::vector<double>> widened(const std::vector<float>& values) {
    if (values.empty()) return std::nullopt;
    return std::vector<double>(values.begin(), values.end());
}

// The generator as a predictor chain sees it, noting each failure: the chain
// answers from its fallback when the model fails or is not ready, and a run
// that counted only what the chain shows would report a broken model (or a
// replay that recorded none of these requests) as a clean run of the
// fallback. A run measures the model, so "not ready" waits for it, and a model
// that cannot load says why.
class FailureNotingGenerator final : public TextGenerator {
public:
    explicit FailureNotingGenerator(TextGenerator& inner) : inner_(inner) {}

    // The first failure since the last call, if any.
    std::optional<std::string> takeFailure() { return std::exchange(failure_, std::nullopt); }

protected:
    GenerationOutput generateOutput(const GenerationRequest& request, const GenerationConfig& config,
                                    const CancellationToken& cancellation) override {
        return noting([&] { return inner_.generate(request, config, cancellation); });
    }
    std::optional<GenerationOutput> generateOutputIfReady(const GenerationRequest& request,
                                                          const GenerationConfig& config,
                                                          const CancellationToken& cancellation) override {
        return noting([&]() -> std::optional<GenerationOutput> {
            // An empty answer means the model was not ready. The plain call then does the work, so
            // the chain gets a model answer or an exception rather than an empty result it would
            // cover with its fallback.
            if (auto output = inner_.generateIfReady(request, config, cancellation)) return output;
            return inner_.generate(request, config, cancellation);
        });
    }
    std::optional<GenerationOutput> generateOutputIfReadyStreaming(const GenerationRequest& request,
                                                                   const GenerationConfig& config,
                                                                   const ProgressHandler& onProgress,
                                                                   const CancellationToken& cancellation) override {
        return noting([&]() -> std::optional<GenerationOutput> {
            if (auto output = inner_.generateIfReady(request, config, onProgress, cancellation)) return output;
            // The second attempt has no progress handler, so its text arrives only as the finished
            // output.
            return inner_.generate(request, config, cancellation);
        });
    }
    void resetRetainedCache() noexcept override { inner_.resetPromptCache(); }
    void setRetainedHead(const std::string& text) override { inner_.setPromptHead(text); }

private:
    template <typename Call>
    auto noting(const Call& call) -> decltype(call()) {
        try {
            return call();
        } catch (const std::exception& error) {
            // Only the first failure is kept, since a chain may call the generator more than once
            // per case. The exception still goes on to the chain, which therefore behaves as it
            // would without the wrapper.
            if (!failure_) failure_ = error.what();
            throw;
        } catch (...) {
            if (!failure_) failure_ = "The generation failed with an unknown error.";
            throw;
        }
    }

    TextGenerator& inner_;
    std::optional<std::string> failure_;
};

void runPredictor(const Predictor& predictor, const TextContext& context, Working& w) {
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Suggestion> suggestion = predictor.complete(context);
    const auto end = std::chrono::steady_clock::now();
    // Wall time of the whole chain call, fallback included. Prompt time is not separated out, so
    // promptMs stays 0 on this path. The steady clock keeps the figure free of system clock
    // changes.
    w.generateMs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1'000'000.0;
    if (!suggestion) return;
    w.tokens = static_cast<int>(suggestion->tokensDecoded.value_or(0));
    w.source = suggestion->source;
    // An abstention keeps its token count and source but leaves the suggestion empty. The chain
    // exposes no uncleaned text, so raw is set to the same string as the suggestion.
    if (!suggestion->isAbstained()) w.suggestion = suggestion->text;
    w.raw = w.suggestion;
}

void runGenerator(const EvalStrategy& strategy, TextGenerator& generator, const GenerationRequest& request,
                  const TextContext& context, Working& w) {
    GenerationOutput output;
    try {
        // A throw ends only this case: the message goes into the record, the suggestion stays
        // empty and the caller moves on to the next case.
        output = generator.generate(request, strategy.config);
    } catch (const std::exception& error) {
        w.error = error.what();
        return;
    } catch (...) {
        w.error = "The generation failed with an unknown error.";
        return;
    }
    // Raw text, timings and signals are stored before the gate is asked, so a case the gate
    // silences still shows what the model wrote.
    w.raw = output.text;
    w.tokens = static_cast<int>(output.tokenCount);
    // The output's times are scaled by 1000 to milliseconds: 0.25 becomes 250.
    w.promptMs = output.promptTime * 1000;
    w.generateMs = output.generateTime * 1000;
    w.tokenLogprobs = widened(output.tokenLogprobs);
    w.tokenMargins = widened(output.tokenMargins);
    if (const auto average = output.averageLogprob()) w.confidence = *average;
    if (const auto margin = output.minMargin()) w.margin = *margin;
    switch (ConfidenceGate::evaluate(output, strategy.confidence).kind) {
        case ConfidenceGate::Verdict::Kind::allow: {
            // A strategy that names no model is cleaned with the ChatML end markers.
            const auto& markers =
                strategy.model ? strategy.model->stopMarkers.endMarkers : StopMarkers::chatML().endMarkers;
            w.suggestion = CompletionPrompt::clean(output.text, context.textBeforeCursor, strategy.cleanPolicy, markers,
                                                   output.leadingMargin(3));
            break;
        }
        case ConfidenceGate::Verdict::Kind::abstain:
            break;
        case ConfidenceGate::Verdict::Kind::unevaluable:
            // The gate needs a signal the output does not carry. This is recorded as an error, so
            // it is not mistaken for a deliberate abstention.
            w.error = "confidence gate: recording has no " + std::string(strategy.confidence.missingSignalName());
            break;
    }
}

}  // namespace

StrategyResult run(const EvalStrategy& strategy, const std::vector<EvalCase>& cases, TextGenerator& generator,
                   const Options& options, const Progress& progress) {
    // Declared before the predictor, which may hold a reference to it, so that the predictor is
    // destroyed first.
    FailureNotingGenerator noting(generator);
    const std::unique_ptr<Predictor> predictor = strategy.makePredictor ? strategy.makePredictor(noting) : nullptr;
    StrategyResult result;
    result.name = strategy.name;
    result.promptBuilder = strategy.promptBuilder;
    result.config = strategy.config;
    // Cleared only in the recorded copy; the generation below uses strategy.config, which is
    // untouched.
    result.config.settle.reset();
    result.acceptMode = strategy.acceptMode;
    result.execution = strategy.execution == EvalStrategy::Execution::generator ? "generator" : "predictor-chain";
    result.cases.reserve(cases.size());
    std::vector<Scoring::ScoredCase> scored;
    scored.reserve(cases.size());

    const int total = static_cast<int>(cases.size());
    for (int i = 0; i < total; ++i) {
        const EvalCase& c = cases[static_cast<std::size_t>(i)];
        // Runs before the case touches the model, so that its time does not depend on a prompt
        // cached by the case before it.
        if (options.resetCachePerCase) generator.resetPromptCache();
        const TextContext context = c.textContext();
        // Built for chain strategies too, where it serves only the fingerprint and the prompt
        // length, because the predictor is given the context and not this request.
        const std::optional<GenerationRequest> request =
            strategy.makeRequest ? strategy.makeRequest(context) : std::nullopt;
        Working w;
        if (predictor) {
            (void)noting.takeFailure();
            // The failure slot was emptied just before this call, so whatever is taken after it
            // belongs to this case alone.
            runPredictor(*predictor, context, w);
            w.error = noting.takeFailure();
        } else if (request && ConfidenceGate::evaluate(context, strategy.confidence).kind ==
                                  ConfidenceGate::Verdict::Kind::allow) {
            // Reached only when there is a request and the gate allows the context. Otherwise the
            // case is scored as an empty suggestion without an error.
            runGenerator(strategy, generator, *request, context, w);
        }

        const Scoring::CaseOutcome outcome = Scoring::score(w.suggestion, c, strategy.acceptMode);
        const auto failure = FailureTriage::classify(w.raw, w.suggestion, c, outcome);
        const std::string fingerprint = request ? RequestFingerprint::fingerprint(*request) : std::string();
        const int promptChars = request ? static_cast<int>(RequestFingerprint::promptChars(*request)) : 0;

        result.cases.emplace_back(c.id, c.documentID, c.domain, c.caretType, c.difficulty, c.expectNone, fingerprint,
                                  promptChars, w.raw, w.suggestion, w.source, outcome, failure, w.promptMs,
                                  w.generateMs, w.tokens, w.error, w.tokenLogprobs, w.tokenMargins);
        // Grows in step with result.cases and adds the confidence and margin, which the stored
        // case is not given directly. The summary is computed from this list after the loop.
        Scoring::ScoredCase s = Scoring::ScoredCase::of(c, outcome);
        s.promptMS = w.promptMs;
        s.generateMS = w.generateMs;
        s.errored = w.error.has_value();
        s.confidence = w.confidence;
        s.margin = w.margin;
        scored.push_back(std::move(s));
        if (progress) progress(strategy.name, i + 1, total);
    }
    summarize(result, scored);
    return result;
}

RunArtifact run(const std::vector<EvalCase>& cases, const std::vector<EvalStrategy>& strategies,
                TextGenerator& generator, const RunMeta& meta, const Options& options, const Progress& progress) {
    RunArtifact artifact;
    artifact.run = meta;
    // Overwrites whatever the caller's meta said, so the artifact states the setting the run
    // really used.
    artifact.run.promptCacheResetPerCase = options.resetCachePerCase;
    if (options.warmUp) {
        try {
            // Done once before the first strategy, with the output thrown away, so that loading
            // time does not land on the first case.
            generator.generate(GenerationRequest::prompt("The quick brown fox "), GenerationConfig::greedy());
        } catch (...) {
            // A failed warm-up only means the first case pays for loading.
        }
    }
    for (const EvalStrategy& strategy : strategies) {
        artifact.strategies.push_back(run(strategy, cases, generator, options, progress));
    }
    artifact.comparisons = comparisons(artifact.strategies, options);
    artifact.gate = recordedGate();
    return artifact;
}

}  // namespace murvel::EvalRunner
