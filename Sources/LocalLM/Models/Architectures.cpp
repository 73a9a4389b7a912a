#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/Models/DecoderModel.hpp"

namespace murvel {

void registerBuiltInArchitectures(ArchitectureRegistry& registry) {
    registry.add("qwen2", [](const ModelConfig& config, WeightStore weights, const LoadOptions& options) {
        return std::make_shared<DecoderModel>(config, qwen2Shape(config), std::move(weights), options.precision);
    });
}

} // namespace murvel
