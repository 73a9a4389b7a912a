/*
 * Settles the predictor's parameters for one model once, in the constructor, and then hands them
 * out in two ways. request() and predictor() pass on the same mode, context limit, choice and
 * persona prompts, so a request built directly lines up with what the predictor is set up to send.
 * The confidence and clean policies go to the predictor alone.
 */
#include "PredictionEngine/ShippedSetup.hpp"

#include "MurvelCore/PersonaPrompt.hpp"

namespace murvel {

namespace {

std::shared_ptr<const TokenCounting> heuristicCounter() {
    // The shared counter lives for the process; the pointer does not own it.
    return std::shared_ptr<const TokenCounting>(&HeuristicTokenCounter::shared(), [](const TokenCounting*) {});
}

}  // namespace

// The choice parameter is moved from first, so config has to read the stop markers through
// this->choice. That also needs choice to stay declared before config in the struct, since members
// are initialised in declaration order.
ShippedSetup::ShippedSetup(ModelChoice choice, std::optional<std::uint64_t> seed, CompletionLength completionLength,
                           std::string_view personaPrompt, const std::map<std::string, std::string>& appPersonaPrompts)
    : choice(std::move(choice)),
      config(maxTokens(completionLength), 0.0f, 1.0f, repetitionPenalty, seed,
             this->choice.stopMarkers.boundaryStopStrings()),
      mode(ModelPredictor::Mode::raw),
      cleanPolicy(murvel::cleanPolicy(completionLength)),
      personaPrompt(PersonaPrompt::normalized(personaPrompt)),
      appPersonaPrompts(PersonaPrompt::normalizedAppPrompts(appPersonaPrompts)) {
    if (this->choice.isBaseModel) {
        mode = ModelPredictor::Mode::assembled;
        confidence = ConfidenceGate::Policy::shippedBase();
    } else {
        // Tests the normalized member, not the raw argument. Per-app prompts play no part here;
        // modeFor() brings them in.
        mode = this->personaPrompt.empty() ? ModelPredictor::Mode::raw : ModelPredictor::Mode::assembled;
        confidence = ConfidenceGate::Policy::shipped();
    }
}

std::optional<GenerationRequest> ShippedSetup::request(const TextContext& context) const {
    return ModelPredictor::request(context, mode, maxContextChars, choice, HeuristicTokenCounter::shared(),
                                   personaPrompt, appPersonaPrompts);
}

ModelPredictor::Mode ShippedSetup::modeFor(const std::optional<std::string>& bundleID) const {
    return ModelPredictor::effectiveMode(mode, choice, PersonaPrompt::appPrompt(bundleID, appPersonaPrompts));
}

std::shared_ptr<ModelPredictor> ShippedSetup::predictor(std::shared_ptr<TextGenerator> generator) const {
    return std::make_shared<ModelPredictor>(std::move(generator), config, maxContextChars, mode, choice, personaPrompt,
                                            appPersonaPrompts, heuristicCounter(), "mlx", confidence, cleanPolicy);
}

}  // namespace murvel
