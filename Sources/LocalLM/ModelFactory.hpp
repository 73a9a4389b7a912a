#pragma once

#include "LocalLM/LanguageModel.hpp"
#include "LocalLM/RepackCache.hpp"
#include "LocalLM/Safetensors.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murvel {

struct LoadOptions {
    LoadOptions() = default;
    // So that {precision} stays the short form.
    LoadOptions(ComputePrecision p) : precision(p) {}

    ComputePrecision precision = ComputePrecision::fast;
    // Where the repacked matrices are kept for the next load of the same weights; none without it
    // (a file costs about the weights' size on disk).
    std::optional<RepackCacheSettings> repackCache;
};

// Makes the model of one architecture from its config and weights.
using ArchitectureMaker =
    std::function<std::shared_ptr<LanguageModel>(const ModelConfig&, WeightStore, const LoadOptions&)>;

// Architectures by config.json `model_type`.
class ArchitectureRegistry {
public:
    // Holds every architecture the engine implements.
    static ArchitectureRegistry& shared();

    void add(const std::string& modelType, ArchitectureMaker maker);
    bool contains(const std::string& modelType) const;
    std::vector<std::string> modelTypes() const;
    // Throws UnsupportedArchitectureError for an unknown type.
    std::shared_ptr<LanguageModel> make(const ModelConfig& config, WeightStore weights,
                                        const LoadOptions& options) const;

private:
    std::vector<std::pair<std::string, ArchitectureMaker>> makers_;
};

// Loads config.json and the safetensors weights of a model folder (no tokenizer). Throws
// ModelFormatError for damaged files and UnsupportedArchitectureError for an unknown `model_type`.
std::shared_ptr<LanguageModel> loadModel(const std::filesystem::path& folder, const LoadOptions& options = {});

}  // namespace murvel
