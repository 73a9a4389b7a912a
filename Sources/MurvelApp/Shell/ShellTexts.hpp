#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <filesystem>

#include "MurvelApp/InstalledCopy.hpp"
#include "MurvelCore/DebugInfo.hpp"
#include "MurvelCore/ModelChoice.hpp"
#include "MurvelCore/ResourceSample.hpp"
#include "MurvelCore/SessionStats.hpp"

// The texts the shell composes from the pipeline's records.
namespace murvel::ShellTexts {

// "Copy Resource Report": the header, the sample, then the session statistics
// when a pipeline runs.
std::string resourceReport(std::uint64_t physicalMemoryBytes, const std::string& modelLine,
                           const ResourceSample& sample, const std::optional<SessionStats>& stats);

inline constexpr const char* kDebugWaiting = "Murvel debug \u2014 waiting for input\u2026";

// A suggestion's source as the user reads it: the stored "mlx" (kept in records and
// report columns) is the language model here, "model".
std::string sourceDisplayName(const std::string& source);

// The debug panel's text.
// The same record with what may be the user's own words (the word being typed,
// the window title, the document's address) replaced by their length: what the
// desktop tests may read over the bus.
std::optional<DebugInfo> withoutUserText(const std::optional<DebugInfo>& info);
std::string debugPanelText(const std::optional<DebugInfo>& info, const std::optional<SessionStats>& stats,
                           const std::optional<ResourceSample>& resources);

// The shipped test model's id: the one model scripts/run places from the clone, on request.
inline constexpr const char* kTestModelID = "local/tiny-qwen2-4bit";

// Murvel never updates itself. A copy run from its clone is updated in the clone and built
// again; an installed copy by installing the newer version the way it came.
std::string updatesMenuTitle(InstalledCopy::Kind copy);
std::string updatesLogMessage(InstalledCopy::Kind copy);

// "Delete Personalization Data…": the confirmation and the failure alert.
inline constexpr const char* kWipeQuestion = "Delete personalization data?";
inline constexpr const char* kWipeExplanation =
    "This removes the on-device encrypted store and its keyring key. Nothing is uploaded.";
inline constexpr const char* kWipeFailed = "Could not delete personalization data";

// Said once on standard error when the chosen model cannot be downloaded because the
// model hub cannot be reached: what happens meanwhile and the two ways on from here.
std::string modelUnreachableMessage(const ModelChoice& choice, const std::filesystem::path& modelsDirectory);
// Said once on standard error for any other failure of the chosen model, with its reason
// (which names the folder and the fix where there is one).
std::string modelFailedMessage(const ModelChoice& choice, const std::string& reason);
// The model line's tooltip then: the same two ways, briefly.
std::string modelUnreachableHelp(const ModelChoice& choice, const std::filesystem::path& modelsDirectory);

}  // namespace murvel::ShellTexts
