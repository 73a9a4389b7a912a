#include "EvalKit/EvalStrategy.hpp"

#include "MurvelCore/Unicode.hpp"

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
    if (context.hasSelection()) return std::nullopt;
    std::size_t nonBlank = 0;
    Unicode::forEachCharacter(context.textBeforeCursor, [&](std::string_view c) {
        if (!Unicode::isWhitespace(c)) ++nonBlank;
        return nonBlank < 2;
    });
    if (nonBlank < 2) return std::nullopt;
    return GenerationRequest::prompt(std::string(Unicode::suffix(context.textBeforeCursor, characters)));
}

namespace {

EvalStrategy rawStrategy(std::string name, std::string builder, std::size_t characters,
                         const GenerationConfig& config, const CompletionPrompt::CleanPolicy& clean,
                         const EvalStrategy::GatePolicy& gate) {
    EvalStrategy s;
    s.name = std::move(name);
    s.promptBuilder = std::move(builder);
    s.config = config;
    s.cleanPolicy = clean;
    s.confidence = gate;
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

EvalStrategy EvalStrategy::rawWideStrict(const GenerationConfig& config) {
    return rawStrategy("raw-wide-strict", "raw-wide", 2048, config, CompletionPrompt::CleanPolicy::strict(),
                       GatePolicy::off());
}

EvalStrategy EvalStrategy::rawWideGated(const GatePolicy& policy, const std::string& label,
                                        const GenerationConfig& config) {
    return rawStrategy(label, "raw-wide", 2048, config, CompletionPrompt::CleanPolicy::shipped(), policy);
}

EvalStrategy EvalStrategy::contextWindow(int characters, const GenerationConfig& config) {
    const std::string name = "ctx/" + std::to_string(characters);
    return rawStrategy(name, name, static_cast<std::size_t>(characters < 0 ? 0 : characters), config,
                       CompletionPrompt::CleanPolicy::shipped(), GatePolicy::off());
}

EvalStrategy EvalStrategy::withCleanPolicy(const EvalStrategy& base, const std::string& name,
                                           const CompletionPrompt::CleanPolicy& cleanPolicy) {
    EvalStrategy s = base;
    s.name = name;
    s.cleanPolicy = cleanPolicy;
    return s;
}

bool EvalStrategy::mixesModels(const std::vector<EvalStrategy>& strategies) {
    std::set<std::string> ids;
    bool someWithout = false;
    for (const EvalStrategy& s : strategies) {
        if (s.model) ids.insert(s.model->id);
        else someWithout = true;
    }
    if (ids.size() >= 2) return true;
    if (ids.empty()) return false;
    return someWithout;
}

}  // namespace murvel
