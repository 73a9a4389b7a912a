#pragma once

// The models the system can run, and the default for a machine's memory.

#include "MurvelCore/ModelChoice.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace murvel::ModelCatalog {

const ModelChoice& halfB();
const ModelChoice& oneFiveB();
const ModelChoice& threeB();
const ModelChoice& sevenB();
const ModelChoice& gemma4E2BInstruct();
const ModelChoice& halfBBase();
const ModelChoice& oneFiveBBase();
const ModelChoice& threeBBase();
const ModelChoice& smolLM3Base();
const ModelChoice& gemma4E2BBase();

const std::vector<ModelChoice>& instruct();
const std::vector<ModelChoice>& base();
// The instruct entries, then the base entries: the list the settings offer.
const std::vector<ModelChoice>& all();

// Exact, case-sensitive id match.
std::optional<ModelChoice> choice(std::string_view id);

// Below 8 GiB the 0.5B chat model, below 16 GiB the 1.5B, else Gemma 4 E2B base.
const ModelChoice& defaultChoice(std::uint64_t physicalMemoryBytes);
// The same tiers among the Qwen2.5 base models.
const ModelChoice& defaultBaseChoice(std::uint64_t physicalMemoryBytes);

}  // namespace murvel::ModelCatalog
