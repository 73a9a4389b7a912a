#pragma once

#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/Models/GemmaCommon.hpp"

namespace murvel {

// The gemma4 text model from a `gemma4_text` config or a `gemma4` wrapper's `text_config`. Throws
// UnsupportedArchitectureError for variants the engine cannot run (mixture-of-experts blocks,
// values tied to keys).
GemmaShape gemma4Shape(const ModelConfig& config, const std::string& prefix);

void registerGemma4Architectures(ArchitectureRegistry& registry);

}  // namespace murvel
