/*
 * Maps model families to and from their text names, infers a family from a model id, and answers
 * the questions that depend on the family.
 */
#include "MurvelCore/ModelFamily.hpp"

#include "MurvelBase/Unicode.hpp"

#include <string>

namespace murvel {

namespace {

// Indexed by the enum's numeric value, so the order must match its declaration.
constexpr std::array<std::string_view, 6> kRawValues = {"qwen2", "qwen3", "gemma3", "gemma4", "smolLM3", "other"};

}  // namespace

std::string_view rawValue(ModelFamily family) {
    return kRawValues[static_cast<std::size_t>(family)];
}

std::optional<ModelFamily> modelFamilyFromRawValue(std::string_view raw) {
    for (const ModelFamily family : allModelFamilies) {
        if (rawValue(family) == raw) return family;
    }
    return std::nullopt;
}

// The first match wins, ignoring case: "Qwen2.5-3B" contains "qwen2" but not "qwen3", so it gives
// qwen2. An unrecognised id gives other.
ModelFamily inferredModelFamily(std::string_view id) {
    const std::string lower = Unicode::lowercased(id);
    const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    if (has("gemma-4") || has("gemma4")) return ModelFamily::gemma4;
    if (has("gemma-3") || has("gemma3")) return ModelFamily::gemma3;
    if (has("smollm3")) return ModelFamily::smolLM3;
    if (has("qwen3")) return ModelFamily::qwen3;
    if (has("qwen2")) return ModelFamily::qwen2;
    return ModelFamily::other;
}

bool addsBOS(ModelFamily family) {
    return family == ModelFamily::gemma3 || family == ModelFamily::gemma4;
}

bool slidingWindowEnforcedByMask(ModelFamily family) {
    return family == ModelFamily::gemma4;
}

}  // namespace murvel
