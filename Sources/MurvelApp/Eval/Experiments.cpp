/*
 * Puts a counting layer between a predictor chain and its model, and sets up the model runs that
 * use it. shippedChain picks and makes the model, wraps its generator in an ObservedGenerator and
 * builds the predictor on that wrapper, so the predictor's requests pass through the counters.
 * Each request goes through counted(), which records exceptions, and then note(), which records
 * the outcome.
 */
#include "MurvelApp/Eval/Experiments.hpp"

#include "MurvelBase/Unicode.hpp"

#include <ostream>

namespace murvel::Eval {

// Three separate loads, so totals read while other threads generate may not belong to one moment.
ObservedGenerator::Counts ObservedGenerator::counts() const {
    return {generated_.load(), failed_.load(), notReady_.load()};
}

// Counts an exception of whatever type and rethrows it unchanged, so the caller's own fallback
// still takes place.
template <typename Call>
auto ObservedGenerator::counted(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (...) {
        failed_.fetch_add(1);
        throw;
    }
}

void ObservedGenerator::note(const std::optional<GenerationOutput>& output) {
    if (!output) {
        notReady_.fetch_add(1);
        return;
    }
    // The times are stored before the count rises, so a reader that sees the new count does not
    // see times older than this output. The two times are separate atomics and may mix outputs
    // under concurrent calls.
    lastPrompt_.store(output->promptTime);
    lastGenerate_.store(output->generateTime);
    generated_.fetch_add(1);
}

GenerationOutput ObservedGenerator::generateOutput(const GenerationRequest& request, const GenerationConfig& config,
                                                   const CancellationToken& cancellation) {
    auto output = counted([&] { return model_.generate(request, config, cancellation); });
    note(output);
    return output;
}

std::optional<GenerationOutput> ObservedGenerator::generateOutputIfReady(const GenerationRequest& request,
                                                                         const GenerationConfig& config,
                                                                         const CancellationToken& cancellation) {
    auto output = counted([&] { return model_.generateIfReady(request, config, cancellation); });
    note(output);
    return output;
}

std::optional<GenerationOutput> ObservedGenerator::generateOutputIfReadyStreaming(
    const GenerationRequest& request, const GenerationConfig& config, const ProgressHandler& onProgress,
    const CancellationToken& cancellation) {
    auto output = counted([&] { return model_.generateIfReady(request, config, onProgress, cancellation); });
    note(output);
    return output;
}

ShippedChain shippedChain(Environment& environment, const std::string& title) {
    ShippedChain chain{modelChoice(environment, {}, false), nullptr, nullptr, nullptr};
    chain.model = environment.makeModel(chain.choice, modelsDirectory(environment));
    *environment.out << title << " \u2014 " << chain.choice.displayName << "  [" << chain.choice.id << "]\n";
    environment.out->flush();
    const EvalStrategy shipped = EvalStrategy::asShipped(1, std::nullopt, std::nullopt, CompletionLength::medium, "",
                                                         {}, false, "as-shipped", chain.choice);
    if (!shipped.makePredictor) fail(environment, "as-shipped strategy has no predictor", false);
    // The wrapper refers to the generator inside chain.model, and the predictor is given the
    // wrapper. ShippedChain declares them in that order, so destruction runs from predictor back
    // to model.
    chain.observed = std::make_unique<ObservedGenerator>(chain.model->generator());
    chain.predictor = shipped.makePredictor(*chain.observed);
    if (!chain.predictor) fail(environment, "as-shipped strategy has no predictor", false);
    return chain;
}

// Returns true when the generation finished and false when it threw.
bool warmUp(LiveModel& model) {
    try {
        model.generator().generate(GenerationRequest::prompt("The quick brown fox "), GenerationConfig(1, 0, 1));
        return true;
    } catch (...) {
        return false;
    }
}

TextContext cutContext(const EvalCase& evalCase, std::size_t characters) {
    TextContext context = evalCase.textContext();
    // Cuts by characters rather than bytes, so a multi-byte character is not split; the other
    // context fields stay as the case gives them.
    context.textBeforeCursor = std::string(Unicode::prefix(evalCase.prefix, characters));
    return context;
}

}  // namespace murvel::Eval
