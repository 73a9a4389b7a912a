/*
 * Fills a registry with the built-in model types. qwen2 needs only a shape for the shared
 * DecoderModel, so its maker stands here, while the other families register through functions of
 * their own.
 */
#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/Models/DecoderModel.hpp"
#include "LocalLM/Models/Gemma3.hpp"
#include "LocalLM/Models/Gemma4.hpp"
#include "LocalLM/Models/Llama.hpp"
#include "LocalLM/Models/Qwen3.hpp"

namespace murvel {

void registerBuiltInArchitectures(ArchitectureRegistry& registry) {
    registry.add("qwen2", [](const ModelConfig& config, WeightStore weights, const LoadOptions& options) {
        return std::make_shared<DecoderModel>(config, qwen2Shape(config), std::move(weights), options.precision);
    });
    registerQwen3Architecture(registry);
    registerLlamaArchitectures(registry);
    registerGemma3Architectures(registry);
    registerGemma4Architectures(registry);
}

}  // namespace murvel
