#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "MurvelCore/DebugInfo.hpp"
#include "MurvelCore/ResourceSample.hpp"
#include "MurvelCore/SessionStats.hpp"

// The texts the shell composes from the pipeline's records.
namespace murvel::ShellTexts {

// "Copy Resource Report": the header, the sample, then the session statistics
// when a pipeline runs.
std::string resourceReport(std::uint64_t physicalMemoryBytes, const std::string& modelLine,
                           const ResourceSample& sample, const std::optional<SessionStats>& stats);

inline constexpr const char* kDebugWaiting = "Murvel debug \u2014 waiting for input\u2026";

// The debug panel's text.
std::string debugPanelText(const std::optional<DebugInfo>& info, const std::optional<SessionStats>& stats,
                           const std::optional<ResourceSample>& resources);

// Linux builds are updated by the distribution's packages, never by themselves.
inline constexpr const char* kUpdatesMenuTitle = "Updates unavailable (installed from your distribution's packages)";
inline constexpr const char* kUpdatesLogMessage =
    "No software updater in Linux builds: automatic updates are disabled; the distribution's packages "
    "update Murvel.";

// "Delete Personalization Data…": the confirmation and the failure alert.
inline constexpr const char* kWipeQuestion = "Delete personalization data?";
inline constexpr const char* kWipeExplanation =
    "This removes the on-device encrypted store and its keyring key. Nothing is uploaded.";
inline constexpr const char* kWipeFailed = "Could not delete personalization data";

}  // namespace murvel::ShellTexts
