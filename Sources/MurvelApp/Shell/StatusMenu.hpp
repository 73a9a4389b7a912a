#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ModelRuntime/ModelRuntime.hpp"
#include "MurvelCore/SecureInputState.hpp"

// The status menu's contents as plain entries, so that what it shows can be
// checked without a tray; the tray and the accessory button turn the entries
// into a real menu each time one opens.
namespace murvel {

enum class MenuAction {
    none,
    toggleEnabled,
    pauseForOneHour,
    resumeSuggestions,
    toggleAccessoryButton,
    toggleDebugHUD,
    copyResourceReport,
    checkForUpdates,
    enableScreenRecording,
    copyFieldDiagnostics,
    deletePersonalizationData,
    openSetup,
    openAccessibility,
    openInputMonitoring,
    recheck,
    openSettings,
    quit,
    downloadModel,  // the download held back at login
};

struct MenuEntry {
    bool separator = false;
    std::string title;
    MenuAction action = MenuAction::none;
    bool enabled = true;
    std::optional<char> key;  // with the control modifier
    std::optional<std::string> tooltip;

    bool operator==(const MenuEntry&) const = default;
};

// Everything the menu shows, read afresh before each build.
struct StatusMenuState {
    bool hasAccessibility = false;
    bool hasInputMonitoring = false;
    bool hasCoordinator = false;
    bool paused = false;
    std::optional<std::string> pausedUntil;  // the end time, already formatted
    bool suggestionsEnabled = true;
    bool accessoryButtonVisible = true;
    SecureInputState secureInput;
    std::string modelLine;
    // What became of the input-method daemon meanwhile (already worded); nothing: all well.
    std::optional<std::string> inputMethodLine;
    // The daemon is away while the pipeline runs: it waits for it, no permission is missing.
    bool inputMethodAway = false;
    std::optional<std::string> modelHelp;      // the model line's tooltip
    std::optional<std::string> downloadTitle;  // offered while a download is held back
    bool debugHUDVisible = false;
    bool debugMode = false;
    bool updatesConfigured = false;
    std::string updatesTitle;
    bool screenRecording = false;

    bool gateReady() const { return hasAccessibility && hasInputMonitoring; }
};

namespace StatusMenu {

std::string statusLine(bool gateReady, bool hasCoordinator, bool paused);
// "Model: …" for the runtime's last state; a fraction that is not a number reads as 0 %.
std::string modelStatusLine(const ModelRuntime::State& state, const std::string& displayName);
std::vector<MenuEntry> build(const StatusMenuState& state);
// The line about a lost input-method daemon: `lostAt`/`backAt` are formatted
// times, `backAt` empty while the daemon is still away.
std::string inputMethodLine(const std::string& lostAt, const std::optional<std::string>& backAt);

}  // namespace StatusMenu

}  // namespace murvel
