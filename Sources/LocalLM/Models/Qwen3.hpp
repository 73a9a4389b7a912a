#pragma once

#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/Models/DecoderModel.hpp"

namespace murvel {

// qwen2 without q/k/v biases, with `head_dim` from the config and per-head q/k norms before RoPE.
DecoderShape qwen3Shape(const ModelConfig& config);

void registerQwen3Architecture(ArchitectureRegistry& registry);

}  // namespace murvel
