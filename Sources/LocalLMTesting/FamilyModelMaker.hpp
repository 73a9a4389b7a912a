#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace murvel {

// A random-weight model of the qwen3, smollm3/llama, gemma3 or gemma4 family in the hub's 4-bit
// repository layout: `config` is written as config.json (with its `quantization` block) and the
// tensors follow from it, so any dimensions the decoders accept can be generated.
struct FamilyModelSpec {
    nlohmann::json config;
    std::uint64_t seed = 1;
    // Start a new shard before one would pass this many bytes (0: one model.safetensors).
    std::uint64_t maxShardBytes = 0;
    // Tokenizer files to copy next to the weights, if any.
    std::optional<std::filesystem::path> tokenizerSource;

    // The exact dimensions of SmolLM3-3B-Base and of the Gemma 4 E2B text model (in its multimodal
    // wrapper, weights under language_model.model.).
    static FamilyModelSpec smolLM3ThreeB();
    static FamilyModelSpec gemma4E2B();
    // Small models of each family for tests under sanitizers; `modelType` is one of qwen3,
    // smollm3, gemma3_text, gemma4.
    static FamilyModelSpec tiny(const std::string& modelType);
};

// Writes config.json, the weights (model.safetensors or shards) with model.safetensors.index.json,
// and the tokenizer files. Throws ModelFormatError for dimensions the decoders would not accept.
void writeRandomFamilyModel(const std::filesystem::path& folder, const FamilyModelSpec& spec);

}  // namespace murvel
