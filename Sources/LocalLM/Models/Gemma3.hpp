#pragma once

#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/Models/GemmaCommon.hpp"

namespace murvel {

// The gemma3 text model from a `gemma3_text` config or a `gemma3` wrapper's `text_config`; `prefix`
// is where the files keep the text model.
GemmaShape gemma3Shape(const ModelConfig& config, const std::string& prefix);

void registerGemma3Architectures(ArchitectureRegistry& registry);

}  // namespace murvel
