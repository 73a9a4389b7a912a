#pragma once

#include "EvalKit/Scoring.hpp"
#include "MurvelCore/CompletionLength.hpp"
#include "MurvelCore/CompletionPromptCleanPolicy.hpp"
#include "MurvelCore/ConfidenceGate.hpp"
#include "MurvelCore/GenerationContract.hpp"
#include "MurvelCore/ModelChoice.hpp"
#include "MurvelCore/Predictor.hpp"
#include "MurvelCore/TextContext.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

// A named recipe for one suggestion per case: prompt layout, generation
// settings, gate and cleaning, model, and whether the runner drives the
// generator itself or hands the context to a whole predictor chain.
struct EvalStrategy {
    enum class Execution { generator, predictorChain };
    using GatePolicy = ConfidenceGate::Policy;
    using RequestFactory = std::function<std::optional<GenerationRequest>(const TextContext&)>;
    using PredictorFactory = std::function<std::unique_ptr<Predictor>(TextGenerator&)>;

    std::string name;
    std::string promptBuilder;
    GenerationConfig config;
    Scoring::AcceptMode acceptMode = Scoring::AcceptMode::chunked;
    Execution execution = Execution::generator;
    CompletionPrompt::CleanPolicy cleanPolicy;
    GatePolicy confidence;
    std::optional<ModelChoice> model;
    RequestFactory makeRequest;
    PredictorFactory makePredictor;  // present exactly for predictor chains

    static std::string_view executionName(Execution execution);
    static std::optional<Execution> executionNamed(std::string_view name);

    static EvalStrategy raw(const GenerationConfig& config);
    static EvalStrategy rawWide(const GenerationConfig& config);
    static EvalStrategy structured(const GenerationConfig& config);
    // The memory-tier base model on the wide raw prompt.
    static EvalStrategy base(const GenerationConfig& config);
    static EvalStrategy assembled(const std::string& name, const ModelChoice& model, const GenerationConfig& config);
    static EvalStrategy gemma4ItAssembled(const GenerationConfig& config);
    static EvalStrategy gemma4BaseAssembled(const GenerationConfig& config);
    static EvalStrategy gemma4BaseRaw(const GenerationConfig& config);
    static EvalStrategy rawWideStrict(const GenerationConfig& config);
    static EvalStrategy rawWideGated(const GatePolicy& policy, const std::string& label,
                                     const GenerationConfig& config);
    static EvalStrategy contextWindow(int characters, const GenerationConfig& config);
    // The application's own predictor chain (model predictor from the shipped
    // setup, dictionary fallback) with this strategy's gate. Without a model
    // the setup is built for runModel, the model the run really uses, else for
    // the memory-tier default; the strategy's own model stays absent.
    static EvalStrategy asShipped(std::uint64_t seed, const std::optional<GatePolicy>& confidence,
                                  const std::optional<ModelChoice>& model, CompletionLength completionLength,
                                  const std::string& personaPrompt,
                                  const std::map<std::string, std::string>& appPersonaPrompts,
                                  bool suppressOnSuspectedTypo, const std::string& name,
                                  const std::optional<ModelChoice>& runModel = std::nullopt);
    static EvalStrategy asShippedSampled(const std::optional<ModelChoice>& model, const std::string& name,
                                         const std::optional<ModelChoice>& runModel = std::nullopt);
    static EvalStrategy gemma4BaseShipped(std::uint64_t seed, const GatePolicy& confidence);
    // wide raw prompt with greedy settings, then as-shipped.
    static std::vector<EvalStrategy> standard(const std::optional<ModelChoice>& runModel = std::nullopt);

    static EvalStrategy withCleanPolicy(const EvalStrategy& base, const std::string& name,
                                        const CompletionPrompt::CleanPolicy& cleanPolicy);

    // Whether the list needs more than one model.
    static bool mixesModels(const std::vector<EvalStrategy>& strategies);
};

// The requests of the fixed prompt layouts, as the model predictor builds
// them with no persona and no per-application instructions. None on a
// selection or when fewer than 2 non-blank characters precede the caret.
std::optional<GenerationRequest> rawRequest(const TextContext& context, std::size_t characters);
std::optional<GenerationRequest> structuredRequest(const TextContext& context);
std::optional<GenerationRequest> assembledRequest(const TextContext& context, const ModelChoice& model);

// Installed physical memory, which picks the memory-tier models.
std::uint64_t physicalMemoryBytes();

}  // namespace murvel
