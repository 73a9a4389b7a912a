#pragma once

#include "MurvelCore/CompletionPromptCleanPolicy.hpp"
#include "MurvelCore/ConfidenceGate.hpp"
#include "MurvelCore/GenerationContract.hpp"
#include "MurvelCore/ModelChoice.hpp"
#include "MurvelCore/Predictor.hpp"
#include "MurvelCore/TokenCounting.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace murvel {

// The predictor that asks a language model: builds the prompt, lets the gates veto, streams
// growing partial ghosts at word boundaries, cleans the output and withholds what it must.
// Immutable once built; several predictions may run at once.
class ModelPredictor final : public Predictor {
public:
    enum class Mode { raw, structured, assembled };

    // The ghost of one prediction as it grows; partials only ever extend it, at word boundaries.
    class GrowingGhost {
    public:
        std::optional<std::string> next(const std::string& candidate);

    private:
        std::mutex lock_;
        std::string emitted_;
    };

    ModelPredictor(std::shared_ptr<TextGenerator> generator, GenerationConfig config, std::int64_t maxContextChars,
                   Mode mode, std::optional<ModelChoice> model, std::string personaPrompt,
                   std::map<std::string, std::string> appPersonaPrompts,
                   std::shared_ptr<const TokenCounting> tokenCounter, std::string source,
                   ConfidenceGate::Policy confidence, CompletionPrompt::CleanPolicy cleanPolicy);

    std::optional<GenerationRequest> request(const TextContext& context) const;
    static std::optional<GenerationRequest> request(const TextContext& context, Mode mode, std::int64_t maxContextChars,
                                                    const std::optional<ModelChoice>& model,
                                                    const TokenCounting& tokenCounter, std::string_view personaPrompt,
                                                    const std::map<std::string, std::string>& appPersonaPrompts);
    static Mode effectiveMode(Mode mode, const std::optional<ModelChoice>& model, std::string_view appInstructions);
    // Characters of the application's instructions that a request's rendered
    // prompt text carries: 0 for a prompt without them.
    static std::int64_t appInstructionChars(const GenerationRequest& request);

    // False when the MURVEL_SETTLE flag was off at the first read; read once.
    static bool settleEnabled();

    const GenerationConfig& config() const { return config_; }
    Mode mode() const { return mode_; }
    const std::optional<ModelChoice>& model() const { return model_; }
    const std::string& personaPrompt() const { return personaPrompt_; }
    const std::map<std::string, std::string>& appPersonaPrompts() const { return appPersonaPrompts_; }
    const std::string& source() const { return source_; }
    const ConfidenceGate::Policy& confidence() const { return confidence_; }
    const CompletionPrompt::CleanPolicy& cleanPolicy() const { return cleanPolicy_; }
    std::int64_t maxContextChars() const { return maxContextChars_; }

protected:
    std::optional<Suggestion> completeContext(const TextContext& context,
                                              const CancellationToken& cancellation) const override;
    std::optional<Suggestion> completeContextNoting(const TextContext& context, const PartialHandler& onPartial,
                                                    const CancellationToken& cancellation,
                                                    PromptNote& note) const override;

private:
    const std::vector<std::string>& endMarkers() const;

    std::shared_ptr<TextGenerator> generator_;
    GenerationConfig config_;
    std::int64_t maxContextChars_;
    Mode mode_;
    std::optional<ModelChoice> model_;
    std::string personaPrompt_;
    std::map<std::string, std::string> appPersonaPrompts_;
    std::shared_ptr<const TokenCounting> tokenCounter_;
    std::string source_;
    ConfidenceGate::Policy confidence_;
    CompletionPrompt::CleanPolicy cleanPolicy_;
};

}  // namespace murvel
