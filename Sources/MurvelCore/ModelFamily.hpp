#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace murvel {

enum class ModelFamily { qwen2, qwen3, gemma3, gemma4, smolLM3, other };

inline constexpr std::array<ModelFamily, 6> allModelFamilies = {ModelFamily::qwen2,   ModelFamily::qwen3,
                                                                ModelFamily::gemma3,  ModelFamily::gemma4,
                                                                ModelFamily::smolLM3, ModelFamily::other};

std::string_view rawValue(ModelFamily family);
// Exactly the case names, letter case included.
std::optional<ModelFamily> modelFamilyFromRawValue(std::string_view raw);
// The family a hub repository id names, ignoring letter case.
ModelFamily inferredModelFamily(std::string_view id);

// The tokenizer must add its begin-of-sequence token when encoding.
bool addsBOS(ModelFamily family);
// Sliding-window layers enforce their window through the attention mask, so
// their caches may hold more than the window.
bool slidingWindowEnforcedByMask(ModelFamily family);

}  // namespace murvel
