#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "MurvelCore/ModelChoice.hpp"

namespace murvel::ModelSelection {

// The model the application runs: MURVEL_MODEL_ID when set, non-empty and a
// well-formed repository id ("namespace/name"; the catalogue's entry when it
// knows the id, else a choice made from the id alone); else the saved model
// when the catalogue knows it; else the catalogue's default for the memory.
// An id that is not a repository id never reaches a path: it falls through.
ModelChoice chosenModel(const char* environmentID, const std::optional<std::string>& savedID,
                        std::uint64_t physicalMemoryBytes);

// MURVEL_MODEL_ID when it pins a model by the rule above, so that the settings
// show as pinned just what the agent runs.
std::optional<std::string> pinnedModelID();

}  // namespace murvel::ModelSelection
