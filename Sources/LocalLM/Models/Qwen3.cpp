/*
 * Builds Qwen3 as a shared DecoderModel from an adjusted Llama-like shape, through a factory
 * registered under "qwen3".
 */
#include "LocalLM/Models/Qwen3.hpp"

#include "LocalLM/Models/Llama.hpp"

namespace murvel {

DecoderShape qwen3Shape(const ModelConfig& config) {
    DecoderShape s = llamaLikeShape(config, 1e6);
    // Set after llamaLikeShape returns, so both flags override whatever it chose from the config.
    s.qkvBias = false;
    s.qkNorm = true;
    return s;
}

void registerQwen3Architecture(ArchitectureRegistry& registry) {
    registry.add("qwen3", [](const ModelConfig& config, WeightStore weights, const LoadOptions& options) {
        return std::make_shared<DecoderModel>(config, qwen3Shape(config), std::move(weights), options.precision);
    });
}

}  // namespace murvel
