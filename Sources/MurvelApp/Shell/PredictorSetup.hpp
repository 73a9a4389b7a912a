#pragma once

#include <memory>

#include "MurvelCore/ModelChoice.hpp"
#include "MurvelCore/MurvelSettings.hpp"
#include "MurvelCore/Predictor.hpp"

namespace murvel {

class TextGenerator;

// The application's predictor: the shipped model predictor for the choice over
// the runtime, with the dictionary answering whenever the model gives nothing.
std::shared_ptr<Predictor> makeApplicationPredictor(const ModelChoice& choice, std::shared_ptr<TextGenerator> model,
                                                    const MurvelSettings& settings);

}  // namespace murvel
