#pragma once

// What the three model experiments share: printf-style lines, the observed
// generator under the shipped predictor chain, and the run's model set-up.

#include "MurvelApp/Eval/Eval.hpp"
#include "MurvelCore/Predictor.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

namespace murvel::Eval {

// printf formatting of one report line; the evaluation never sets a locale,
// so numbers keep a decimal point.
template <typename... Values>
std::string printed(const char* pattern, Values... values) {
    const int size = std::snprintf(nullptr, 0, pattern, values...);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), pattern, values...);
    text.resize(static_cast<std::size_t>(size));
    return text;
}

// Forwards every request to the model and counts what the predictor chain
// hides from its caller: a generation that threw (the chain answers from the
// dictionary instead) and a request the model could not take yet because it
// was still loading. Safe to use from several threads.
class ObservedGenerator final : public TextGenerator {
public:
    struct Counts {
        long generated = 0;  // outputs the model produced
        long failed = 0;     // generations that threw
        long notReady = 0;   // requests answered "not yet" while the model loads
    };

    // The runtime's own times of the last output, in seconds.
    struct Timing {
        double prompt = 0;
        double generate = 0;
    };

    explicit ObservedGenerator(TextGenerator& model) : model_(model) {}
    Counts counts() const;
    Timing lastTiming() const { return {lastPrompt_.load(), lastGenerate_.load()}; }

protected:
    GenerationOutput generateOutput(const GenerationRequest& request, const GenerationConfig& config,
                                    const CancellationToken& cancellation) override;
    std::optional<GenerationOutput> generateOutputIfReady(const GenerationRequest& request,
                                                          const GenerationConfig& config,
                                                          const CancellationToken& cancellation) override;
    std::optional<GenerationOutput> generateOutputIfReadyStreaming(const GenerationRequest& request,
                                                                   const GenerationConfig& config,
                                                                   const ProgressHandler& onProgress,
                                                                   const CancellationToken& cancellation) override;
    void resetRetainedCache() noexcept override { model_.resetPromptCache(); }
    void setRetainedHead(const std::string& text) override { model_.setPromptHead(text); }

private:
    template <typename Call>
    auto counted(Call&& call) -> decltype(call());
    void note(const std::optional<GenerationOutput>& output);

    TextGenerator& model_;
    std::atomic<long> generated_{0}, failed_{0}, notReady_{0};
    std::atomic<double> lastPrompt_{0}, lastGenerate_{0};
};

// The model of an experiment with the application's own predictor chain on it.
struct ShippedChain {
    ModelChoice choice;
    std::unique_ptr<LiveModel> model;
    std::unique_ptr<ObservedGenerator> observed;
    std::unique_ptr<Predictor> predictor;
};

// Chooses the model, makes it, prints "<title> — <display>  [<id>]" and
// builds the as-shipped chain on it; fails without a predictor factory.
ShippedChain shippedChain(Environment& environment, const std::string& title);

// The greedy one-token generation that loads the weights; whether it threw.
bool warmUp(LiveModel& model);

// The case's context with only the first `characters` characters of its
// prefix before the cursor.
TextContext cutContext(const EvalCase& evalCase, std::size_t characters);

}  // namespace murvel::Eval
