#pragma once

#include "MurvelCore/CompletionLength.hpp"
#include "PredictionEngine/ModelPredictor.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace murvel {

// The shipped configuration of the model predictor for one model. The application and the
// evaluation both build their predictor through it, so what is measured is what ships.
struct ShippedSetup {
    ModelChoice choice;
    GenerationConfig config;
    ModelPredictor::Mode mode;
    ConfidenceGate::Policy confidence;  // a builder may adjust it before asking for the predictor
    CompletionPrompt::CleanPolicy cleanPolicy;
    std::string personaPrompt;
    std::map<std::string, std::string> appPersonaPrompts;

    static constexpr std::int64_t maxContextChars = 2048;
    static constexpr float repetitionPenalty = 1.1f;

    ShippedSetup(ModelChoice choice, std::optional<std::uint64_t> seed, CompletionLength completionLength,
                 std::string_view personaPrompt, const std::map<std::string, std::string>& appPersonaPrompts);

    // Exactly the request the predictor from predictor(generator:) sends for the context.
    std::optional<GenerationRequest> request(const TextContext& context) const;
    ModelPredictor::Mode modeFor(const std::optional<std::string>& bundleID) const;
    std::shared_ptr<ModelPredictor> predictor(std::shared_ptr<TextGenerator> generator) const;
};

}  // namespace murvel
