/*
 * Turns a snapshot of the application's state into the ordered rows of the status menu and words
 * its status lines. build() puts the heading first, then any notices, the suggestion switches, the
 * rows that need a coordinator, a setup or retry section, and the closing rows. Nothing is kept
 * between calls: what a row shows comes from the arguments alone. TrayMenu::activate() finds a row
 * by its exact title, so changing a text here also changes what its callers must pass.
 */
#include "MurvelApp/Shell/StatusMenu.hpp"

#include <algorithm>
#include <cmath>

namespace murvel::StatusMenu {

namespace {

MenuEntry item(std::string title, MenuAction action, std::optional<char> key = std::nullopt) {
    MenuEntry e;
    e.title = std::move(title);
    e.action = action;
    e.key = key;
    return e;
}

// A row to read, not to click: it is disabled and its action stays MenuAction::none, for which
// TrayMenu connects nothing.
MenuEntry info(std::string title) {
    MenuEntry e;
    e.title = std::move(title);
    e.enabled = false;
    return e;
}

MenuEntry separator() {
    MenuEntry e;
    e.separator = true;
    return e;
}

}  // namespace

// The first condition that applies wins, so missing permissions hide a pause: (false, true, true)
// gives the permissions text.
std::string statusLine(bool gateReady, bool hasCoordinator, bool paused) {
    if (!gateReady) return "Murvel \u2014 needs permissions";
    if (!hasCoordinator) return "Murvel \u2014 starting\u2026";
    if (paused) return "Murvel \u2014 paused";
    return "Murvel \u2014 ready";
}

std::string modelStatusLine(const ModelRuntime::State& state, const std::string& displayName) {
    using Kind = ModelRuntime::State::Kind;
    switch (state.kind()) {
        case Kind::downloading: {
            double percent = state.fraction() * 100;
            // This has to come before the clamp, as std::clamp hands NaN back unchanged and
            // std::lround has no useful result for it. Infinity becomes 0 here too, not 100.
            // Finite values are limited and then rounded: a fraction of 0.426 reads 43%, and 1.2
            // reads 100%.
            if (!std::isfinite(percent)) percent = 0;
            percent = std::clamp(percent, 0.0, 100.0);
            return "Model: downloading " + std::to_string(std::lround(percent)) + "%";
        }
        case Kind::failed:
            return "Model: " + state.message() + " \u2014 using dictionary";
        case Kind::idle:
            return "Model: " + displayName + " \u2014 idle";
        case Kind::ready:
            return "Model: " + displayName + " \u2713";
    }
    // Reached only by a kind that has no case above; the line then shows just the name.
    return "Model: " + displayName;
}

std::string inputMethodLine(const std::string& lostAt, const std::optional<std::string>& backAt) {
    if (!backAt) return "IBus stopped at " + lostAt + " \u2014 waiting for it to return\u2026";
    return "IBus restarted at " + lostAt + " \u2014 reconnected at " + *backAt;
}

std::vector<MenuEntry> build(const StatusMenuState& s) {
    std::vector<MenuEntry> menu;
    // A lost daemon counts as away only while there is a coordinator. It then makes `ready` true
    // even if gateReady() is false, which replaces the heading and keeps the setup section out of
    // the menu.
    const bool away = s.inputMethodAway && s.hasCoordinator;
    const bool ready = s.gateReady() || away;
    menu.push_back(info(away ? "Murvel \u2014 waiting for IBus\u2026" : statusLine(ready, s.hasCoordinator, s.paused)));
    if (s.inputMethodLine) menu.push_back(info(*s.inputMethodLine));
    if (const auto line = s.secureInput.menuLine()) {
        MenuEntry secure = info(*line);
        secure.tooltip = s.secureInput.explanation();
        menu.push_back(secure);
    }
    menu.push_back(separator());
    menu.push_back(item(s.suggestionsEnabled ? "Suggestions: On" : "Suggestions: Off", MenuAction::toggleEnabled));
    if (s.hasCoordinator && s.suggestionsEnabled) {
        if (s.paused) {
            // A pause can lack an end time, for example one without end; the row then reads just
            // "Resume".
            menu.push_back(item(s.pausedUntil ? "Resume (paused until " + *s.pausedUntil + ")" : "Resume",
                                MenuAction::resumeSuggestions));
        } else {
            menu.push_back(item("Pause for 1 hour", MenuAction::pauseForOneHour));
        }
    }
    menu.push_back(item(s.accessoryButtonVisible ? "Hide Accessory Button" : "Show Accessory Button",
                        MenuAction::toggleAccessoryButton));
    if (s.hasCoordinator) {
        MenuEntry model = info(s.modelLine);
        model.tooltip = s.modelHelp;
        menu.push_back(model);
        if (s.downloadTitle) menu.push_back(item(*s.downloadTitle, MenuAction::downloadModel));
        menu.push_back(item(s.debugHUDVisible ? "Hide Debug HUD" : "Show Debug HUD", MenuAction::toggleDebugHUD));
        menu.push_back(item("Copy Resource Report", MenuAction::copyResourceReport));
        // The action and the enabled flag follow the same condition, so an unconfigured updater
        // leaves a greyed row that does nothing.
        MenuEntry updates = item(s.updatesTitle, s.updatesConfigured ? MenuAction::checkForUpdates : MenuAction::none);
        updates.enabled = s.updatesConfigured;
        menu.push_back(updates);
        if (!s.screenRecording)
            menu.push_back(item("Enable On-Screen Context\u2026", MenuAction::enableScreenRecording));
        if (s.debugMode) {
            menu.push_back(item("Copy Field Diagnostics (focus field within 3s)", MenuAction::copyFieldDiagnostics));
        }
        menu.push_back(separator());
        menu.push_back(item("Delete Personalization Data\u2026", MenuAction::deletePersonalizationData));
    }
    // The two permission rows stay clickable once granted; only their titles change. The retry row
    // appears in both branches, but never twice, because they exclude each other.
    if (!ready) {
        menu.push_back(separator());
        menu.push_back(item("Open Setup\u2026", MenuAction::openSetup));
        menu.push_back(item(s.hasAccessibility ? "\u2713 Accessibility granted" : "Grant Accessibility\u2026",
                            MenuAction::openAccessibility));
        menu.push_back(item(s.hasInputMonitoring ? "\u2713 IBus engine active" : "Set Up the IBus Engine\u2026",
                            MenuAction::openInputMonitoring));
        menu.push_back(item("Re-check permissions", MenuAction::recheck, 'r'));
    } else if (!s.hasCoordinator) {
        // The gate passed but the pipeline did not start (the input-method daemon
        // refused the engine): offer the retry rather than "starting…" for ever.
        menu.push_back(separator());
        menu.push_back(item("Re-check permissions", MenuAction::recheck, 'r'));
    }
    menu.push_back(separator());
    menu.push_back(item("Settings\u2026", MenuAction::openSettings, ','));
    menu.push_back(item("Quit Murvel", MenuAction::quit, 'q'));
    return menu;
}

}  // namespace murvel::StatusMenu
