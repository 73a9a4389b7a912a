/*
 * Builds the strategies an evaluation can run: each pairs a way of making a request with a
 * generation config, a cleaning policy and a confidence gate. Generator strategies carry only a
 * request builder, while the shipped ones also carry a factory for a predictor chain with a
 * dictionary fallback. The builders are closures that own copies of their settings, so a strategy
 * can be copied and kept after its arguments are gone. The request functions return nothing when
 * the context gives no prompt, and that emptiness is passed on to the caller.
 */
#include "EvalKit/EvalStrategy.hpp"

#include "MurvelCore/CompletionPrompt.hpp"
#include "MurvelCore/ModelCatalog.hpp"
#include "MurvelCore/PromptAssembly.hpp"
#include "MurvelCore/TokenCounting.hpp"
#include "PredictionEngine/DictionaryPredictor.hpp"
#include "PredictionEngine/FallbackPredictor.hpp"
#include "PredictionEngine/ShippedSetup.hpp"

#include <unistd.h>

#include <set>

namespace murvel {

std::string_view EvalStrategy::executionName(Execution execution) {
    return execution == Execution::generator ? "generator" : "predictorChain";
}

std::optional<EvalStrategy::Execution> EvalStrategy::executionNamed(std::string_view name) {
    if (name == "generator") return Execution::generator;
    if (name == "predictorChain") return Execution::predictorChain;
    return std::nullopt;
}

std::optional<GenerationRequest> rawRequest(const TextContext& context, std::size_t characters) {
    auto prompt = CompletionPrompt::build(context, static_cast<std::int64_t>(characters));
    if (!prompt) return std::nullopt;
    return GenerationRequest::prompt(std::move(*prompt));
}

std::optional<GenerationRequest> structuredRequest(const TextContext& context) {
    auto parts = CompletionPrompt::buildParts(context);
    if (!parts) return std::nullopt;
    return GenerationRequest::parts(std::move(*parts));
}

std::optional<GenerationRequest> assembledRequest(const TextContext& context, const ModelChoice& model) {
    auto prompt =
        PromptAssembly::build(context, model, HeuristicTokenCounter::shared(),
                              static_cast<std::int64_t>(CompletionPrompt::maxContextTokens), std::nullopt, "", "");
    if (!prompt) return std::nullopt;
    return GenerationRequest::assembled(std::move(*prompt));
}

std::uint64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 for a value it cannot give, and the result is then 0, meaning unknown.
    // Both factors are widened before the multiplication so that it is done in 64 bits: 4194304
    // pages of 4096 bytes give 17179869184.
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

namespace {

// Shared by the strategies that send plain text before the caret. The name identifies the strategy
// and the builder the kind of prompt, so several strategies can differ in name and still report
// the same builder.
EvalStrategy rawStrategy(std::string name, std::string builder, std::size_t characters, const GenerationConfig& config,
                         const CompletionPrompt::CleanPolicy& clean, const EvalStrategy::GatePolicy& gate) {
    EvalStrategy s;
    s.name = std::move(name);
    s.promptBuilder = std::move(builder);
    s.config = config;
    s.cleanPolicy = clean;
    s.confidence = gate;
    // The window size is captured by value because the closure outlives this call.
    s.makeRequest = [characters](const TextContext& context) { return rawRequest(context, characters); };
    return s;
}

}  // namespace

EvalStrategy EvalStrategy::raw(const GenerationConfig& config) {
    return rawStrategy("raw", "raw", 1000, config, CompletionPrompt::CleanPolicy::shipped(), GatePolicy::off());
}

EvalStrategy EvalStrategy::rawWide(const GenerationConfig& config) {
    return rawStrategy("raw-wide", "raw-wide", 2048, config, CompletionPrompt::CleanPolicy::shipped(),
                       GatePolicy::off());
}

EvalStrategy EvalStrategy::structured(const GenerationConfig& config) {
    EvalStrategy s;
    s.name = "structured";
    s.promptBuilder = "structured";
    s.config = config;
    s.cleanPolicy = CompletionPrompt::CleanPolicy::shipped();
    s.confidence = GatePolicy::off();
    s.makeRequest = [](const TextContext& context) { return structuredRequest(context); };
    return s;
}

// The same prompt and window as rawWide, but tied to a base model picked by the machine's memory,
// so the choice can differ between machines.
EvalStrategy EvalStrategy::base(const GenerationConfig& config) {
    EvalStrategy s =
        rawStrategy("base", "raw-wide", 2048, config, CompletionPrompt::CleanPolicy::shipped(), GatePolicy::off());
    s.model = ModelCatalog::defaultBaseChoice(physicalMemoryBytes());
    return s;
}

EvalStrategy EvalStrategy::assembled(const std::string& name, const ModelChoice& model,
                                     const GenerationConfig& config) {
    EvalStrategy s;
    s.name = name;
    s.promptBuilder = "assembled";
    s.config = config;
    s.cleanPolicy = CompletionPrompt::CleanPolicy::shipped();
    s.confidence = GatePolicy::off();
    s.model = model;
    // Captures its own copy of the model, since the caller's reference may be gone when the runner
    // asks for a request.
    s.makeRequest = [model](const TextContext& context) { return assembledRequest(context, model); };
    return s;
}

EvalStrategy EvalStrategy::gemma4ItAssembled(const GenerationConfig& config) {
    return assembled("gemma4-it-assembled", ModelCatalog::gemma4E2BInstruct(), config);
}

EvalStrategy EvalStrategy::gemma4BaseAssembled(const GenerationConfig& config) {
    return assembled("gemma4-base-assembled", ModelCatalog::gemma4E2BBase(), config);
}

EvalStrategy EvalStrategy::gemma4BaseRaw(const GenerationConfig& config) {
    EvalStrategy s = rawStrategy("gemma4-base-raw", "raw-wide", 2048, config, CompletionPrompt::CleanPolicy::shipped(),
                                 GatePolicy::off());
    s.model = ModelCatalog::gemma4E2BBase();
    return s;
}

namespace {

// The runner owns the generator for the whole strategy; the predictor only borrows it.
std::shared_ptr<TextGenerator> borrowed(TextGenerator& generator) {
    // The empty deleter leaves the generator alone when the last pointer goes. The generator must
    // therefore outlive every predictor built on it.
    return std::shared_ptr<TextGenerator>(&generator, [](TextGenerator*) {});
}

EvalStrategy::PredictorFactory chainFactory(ShippedSetup setup) {
    // Each call builds a new chain from the stored setup, so predictors made by the same strategy
    // do not share a chain object. The setup's predictor is the primary and the dictionary is the
    // fallback.
    return [setup = std::move(setup)](TextGenerator& generator) -> std::unique_ptr<Predictor> {
        return std::make_unique<FallbackPredictor>(
            setup.predictor(borrowed(generator)),
            std::make_shared<DictionaryPredictor>(DictionaryPredictor::defaultWords(),
                                                  DictionaryPredictor::defaultPhrases()));
    };
}

// The strategy's own model comes first, then the model of the run, then the default for this
// machine's memory.
ModelChoice resolvedChoice(const std::optional<ModelChoice>& model, const std::optional<ModelChoice>& runModel) {
    if (model) return *model;
    if (runModel) return *runModel;
    return ModelCatalog::defaultChoice(physicalMemoryBytes());
}

}  // namespace

EvalStrategy EvalStrategy::asShipped(std::uint64_t seed, const std::optional<GatePolicy>& confidence,
                                     const std::optional<ModelChoice>& model, CompletionLength completionLength,
                                     const std::string& personaPrompt,
                                     const std::map<std::string, std::string>& appPersonaPrompts,
                                     bool suppressOnSuspectedTypo, const std::string& name,
                                     const std::optional<ModelChoice>& runModel) {
    ShippedSetup setup(resolvedChoice(model, runModel), seed, completionLength, personaPrompt, appPersonaPrompts);
    // The caller's policy replaces the setup's as a whole when given. The typo flag can only
    // switch suppression on: passing false leaves the policy's own setting as it is.
    GatePolicy policy = confidence.value_or(setup.confidence);
    if (suppressOnSuspectedTypo) policy.suppressOnSuspectedTypo = true;
    // Written back so that the predictor built from the setup and the policy recorded in the
    // strategy agree.
    setup.confidence = policy;
    EvalStrategy s;
    s.name = name;
    s.promptBuilder = setup.mode == ModelPredictor::Mode::assembled ? "assembled" : "raw-wide";
    s.config = setup.config;
    s.execution = Execution::predictorChain;
    s.cleanPolicy = setup.cleanPolicy;
    s.confidence = policy;
    // Holds the model as passed, not the resolved one. It stays empty when the caller named none,
    // and mixesModels then counts the strategy as having no model of its own.
    s.model = model;
    // Takes a copy of the setup, so it has to come before the next line, which moves the setup
    // away. The fields above read from it for the same reason.
    s.makeRequest = [setup](const TextContext& context) { return setup.request(context); };
    s.makePredictor = chainFactory(std::move(setup));
    return s;
}

EvalStrategy EvalStrategy::asShippedSampled(const std::optional<ModelChoice>& model, const std::string& name,
                                            const std::optional<ModelChoice>& runModel) {
    EvalStrategy s = asShipped(1, std::nullopt, model, CompletionLength::medium, "", {}, false, name, runModel);
    // Built with the same arguments as the strategy above, because that one's setup is already
    // sealed inside its closures and cannot be changed from here.
    ShippedSetup setup(resolvedChoice(model, runModel), 1, CompletionLength::medium, "", {});
    setup.config.temperature = 0.3f;
    setup.config.topP = 0.95f;
    setup.appPersonaPrompts.clear();
    // The sampling values must reach both the recorded config and the predictor. Setting only one
    // would make the artifact describe a different run from the one that took place. The request
    // builder stays the one asShipped made.
    s.config = setup.config;
    s.makePredictor = chainFactory(std::move(setup));
    return s;
}

EvalStrategy EvalStrategy::gemma4BaseShipped(std::uint64_t seed, const GatePolicy& confidence) {
    return asShipped(seed, confidence, ModelCatalog::gemma4E2BBase(), CompletionLength::medium, "", {}, false,
                     "gemma4-base-shipped");
}

// Pairs a plain greedy strategy with the shipped chain. Only the second uses runModel, and neither
// is pinned to a model in its own record.
std::vector<EvalStrategy> EvalStrategy::standard(const std::optional<ModelChoice>& runModel) {
    return {rawWide(GenerationConfig::greedy()),
            asShipped(1, std::nullopt, std::nullopt, CompletionLength::medium, "", {}, false, "as-shipped", runModel)};
}

EvalStrategy EvalStrategy::rawWideStrict(const GenerationConfig& config) {
    // Reports the builder "raw-wide" because its prompts match rawWide's. With the same config, a
    // difference between the two comes from the cleaning policy.
    return rawStrategy("raw-wide-strict", "raw-wide", 2048, config, CompletionPrompt::CleanPolicy::strict(),
                       GatePolicy::off());
}

EvalStrategy EvalStrategy::rawWideGated(const GatePolicy& policy, const std::string& label,
                                        const GenerationConfig& config) {
    return rawStrategy(label, "raw-wide", 2048, config, CompletionPrompt::CleanPolicy::shipped(), policy);
}

EvalStrategy EvalStrategy::contextWindow(int characters, const GenerationConfig& config) {
    const std::string name = "ctx/" + std::to_string(characters);
    // A negative count becomes 0 before the cast, since casting -1 to size_t would give an
    // enormous window. The name keeps the number as passed, so each window size has a name and
    // builder of its own.
    return rawStrategy(name, name, static_cast<std::size_t>(characters < 0 ? 0 : characters), config,
                       CompletionPrompt::CleanPolicy::shipped(), GatePolicy::off());
}

EvalStrategy EvalStrategy::withCleanPolicy(const EvalStrategy& base, const std::string& name,
                                           const CompletionPrompt::CleanPolicy& cleanPolicy) {
    // Starts from a full copy, so the request builder, config, gate and model carry over from the
    // base unchanged.
    EvalStrategy s = base;
    s.name = name;
    s.cleanPolicy = cleanPolicy;
    return s;
}

// True when the strategies cannot all be taken to use one model. Models A and B give true, A twice
// gives false, A next to a strategy without a model gives true, and no models at all gives false.
// An empty list also gives false.
bool EvalStrategy::mixesModels(const std::vector<EvalStrategy>& strategies) {
    std::set<std::string> ids;
    bool someWithout = false;
    for (const EvalStrategy& s : strategies) {
        if (s.model)
            ids.insert(s.model->id);
        else
            someWithout = true;
    }
    if (ids.size() >= 2) return true;
    if (ids.empty()) return false;
    return someWithout;
}

}  // namespace murvel
