#pragma once

#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/Models/DecoderModel.hpp"

#include <optional>
#include <vector>

namespace murvel {

// What a llama-style config (llama, mistral, smollm3) asks of the shared decoder, plus the sliding
// windows per layer (nothing: full attention), which the decoder enforces through rotating caches.
struct LlamaLayout {
    DecoderShape shape;
    std::vector<std::optional<int>> windows;
};

// The dimensions and switches shared by the llama-like configs: explicit or derived head dim, RoPE
// theta with its family default, tied embedding. Rejects RoPE scalings the decoder cannot apply.
DecoderShape llamaLikeShape(const ModelConfig& config, double defaultRopeTheta);

LlamaLayout llamaLayout(const ModelConfig& config);
// llama plus NoPE layers: `no_rope_layers` (1 = rotate) or every `no_rope_layer_interval`-th layer.
LlamaLayout smolLM3Layout(const ModelConfig& config);

void registerLlamaArchitectures(ArchitectureRegistry& registry);

}  // namespace murvel
