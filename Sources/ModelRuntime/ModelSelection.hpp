#pragma once

// Which model runs: the one rule the agent, the settings, launch at login and
// `--bench` share. MURVEL_MODEL_ID is read and checked here once; what leaves
// is a repository id, so no caller checks it again before it reaches a
// folder name, a URL or an autostart line.

#include "ModelRuntime/RepositoryID.hpp"
#include "MurvelCore/ModelChoice.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace murvel::ModelSelection {

// The model an id pins: set, non-empty and a well-formed repository id
// ("namespace/name"). Anything else pins nothing.
std::optional<RepositoryID> pinnedModel(const std::optional<std::string>& text);
// MURVEL_MODEL_ID by that rule.
std::optional<RepositoryID> pinnedModel();

// Why a set, non-empty id pins nothing, in one line; nothing when it pins a
// model or is unset or empty. The agent, `--bench` and `--eval` end on it
// rather than run another model than the one asked for. (Which repository
// ids each accepts is theirs: `--eval` only the catalogue's.)
std::optional<std::string> pinRefusal(const std::optional<std::string>& text);

// The pinned model (the catalogue's entry when it knows the id, else a choice
// made from the id alone); else the saved model when the catalogue knows it;
// else the catalogue's default for the memory.
ModelChoice chosenModel(const std::optional<RepositoryID>& pinned, const std::optional<std::string>& savedID,
                        std::uint64_t physicalMemoryBytes);

}  // namespace murvel::ModelSelection
