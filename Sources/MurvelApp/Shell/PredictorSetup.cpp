/*
 * Turns the settings into a ShippedSetup, builds the model's predictor from it and places the
 * dictionary predictor behind that one.
 */
#include "MurvelApp/Shell/PredictorSetup.hpp"

#include "PredictionEngine/DictionaryPredictor.hpp"
#include "PredictionEngine/FallbackPredictor.hpp"
#include "PredictionEngine/ShippedSetup.hpp"

namespace murvel {

std::shared_ptr<Predictor> makeApplicationPredictor(const ModelChoice& choice, std::shared_ptr<TextGenerator> model,
                                                    const MurvelSettings& settings) {
    // Persona prompts are passed whether or not personalization is on; the
    // predictor decides per request.
    ShippedSetup setup(choice, std::nullopt, settings.completionLength, settings.personaPrompt,
                       settings.appPersonaPrompts);
    // The setting can only switch this on: when it is off, the value ShippedSetup chose stays. It
    // must be applied before setup.predictor() builds from the setup.
    if (settings.suppressOnSuspectedTypo) setup.confidence.suppressOnSuspectedTypo = true;
    return std::make_shared<FallbackPredictor>(
        setup.predictor(std::move(model)),
        std::make_shared<DictionaryPredictor>(DictionaryPredictor::defaultWords(),
                                              DictionaryPredictor::defaultPhrases()));
}

}  // namespace murvel
