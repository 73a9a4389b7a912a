#pragma once

// The golden models in the fixtures: where they are, what an independent reference recorded for
// them, and the two ways the golden tests drive them (one forward pass, a greedy continuation).

#include "LocalLM/Generation.hpp"
#include "LocalLM/LanguageModel.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace murvel::testing {

inline std::filesystem::path goldenModelFolder(const std::string& name) {
    return std::filesystem::path(MURVEL_FIXTURES_DIR) / "models" / name;
}

// The model's <name>.golden.json next to its folder.
inline nlohmann::json goldenExpectations(const std::string& name) {
    std::ifstream in(goldenModelFolder(name).string() + ".golden.json");
    return nlohmann::json::parse(in);
}

// The prompt ids of one recorded case.
inline std::vector<std::int32_t> caseIds(const nlohmann::json& recordedCase) {
    return recordedCase["ids"].get<std::vector<std::int32_t>>();
}

// The logits after the whole prompt, fed at once into a fresh cache.
inline std::vector<float> lastLogits(LanguageModel& model, const std::vector<std::int32_t>& prompt) {
    KVCacheList cache = model.newCache();
    return model.forward(prompt, cache).toFloats();
}

// Up to `steps` greedy tokens after the prompt, extending `cache`; ends after `stopAfter` when given.
inline std::vector<std::int32_t> greedy(LanguageModel& model, KVCacheList& cache,
                                        const std::vector<std::int32_t>& prompt, int steps,
                                        std::optional<std::int32_t> stopAfter = std::nullopt) {
    GenerateParameters parameters;
    parameters.maxTokens = steps;
    parameters.sampling.temperature = 0;
    TokenIterator iterator(prompt, model, cache, parameters);
    std::vector<std::int32_t> out;
    while (auto t = iterator.next()) {
        out.push_back(*t);
        if (*t == stopAfter) break;
    }
    return out;
}

inline std::vector<std::int32_t> greedy(LanguageModel& model, const std::vector<std::int32_t>& prompt, int steps,
                                        std::optional<std::int32_t> stopAfter = std::nullopt) {
    KVCacheList cache = model.newCache();
    return greedy(model, cache, prompt, steps, stopAfter);
}

}  // namespace murvel::testing
