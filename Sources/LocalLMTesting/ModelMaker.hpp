#pragma once

#include "LocalLM/DType.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace murvel {

// Dimensions of a random-weight model written in the hub's 4-bit repository layout.
struct RandomModelSpec {
    std::string modelType = "qwen2";
    int hidden = 64;
    int layers = 2;
    int intermediate = 128;
    int heads = 4;
    int kvHeads = 2;
    int vocabulary = 4096;
    int groupSize = 64;
    int bits = 4;
    bool tiedEmbedding = true;
    int maxPositions = 32768;
    double ropeTheta = 1e6;
    DType floatType = DType::float16;
    std::uint64_t seed = 1;
    // Start a new shard before one would pass this many bytes (0: a single model.safetensors).
    std::uint64_t maxShardBytes = 0;
    // Tokenizer files to copy next to the weights (tokenizer.json and friends), if any.
    std::optional<std::filesystem::path> tokenizerSource;

    // The exact dimensions of Qwen2.5-0.5B.
    static RandomModelSpec qwen25HalfB();
    // Small enough for unit tests under sanitizers.
    static RandomModelSpec tiny();
};

// Throws ModelFormatError for a spec the runtime could not load (non-positive dimensions, a group
// size or bit width it does not read, widths that do not fit the groups).
void validate(const RandomModelSpec& spec);

// Writes config.json, model.safetensors (or shards) with model.safetensors.index.json, and the
// tokenizer files. Throws ModelFormatError (see validate) before writing anything.
void writeRandomModel(const std::filesystem::path& folder, const RandomModelSpec& spec);

// Folder of the trained test model that ships with the tests (tokenizer files come from there).
std::filesystem::path fixtureTokenizerFolder(const std::filesystem::path& repositoryRoot);

}  // namespace murvel
