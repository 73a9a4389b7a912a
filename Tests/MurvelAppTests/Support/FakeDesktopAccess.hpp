/*
 * Stands in for the desktop's services in tests: the answers come from public fields that a test
 * sets beforehand, and some calls are counted so that a test can check how often they were made.
 */
#pragma once

#include <optional>
#include <string>

#include "MurvelApp/Permissions/DesktopAccess.hpp"

namespace murvel {

// Session services answered from fields, with a count of the questions that matter.
struct FakeDesktopAccess final : DesktopAccess {
    bool a11yBus = true;
    bool a11yEnabled = true;
    bool daemon = true;
    bool registered = true;
    bool active = true;
    bool display = true;
    bool wayland = false;
    InstalledCopy::Kind copy = InstalledCopy::Kind::sourceBuild;
    std::optional<std::string> component;
    int enabledQueries = 0;
    int daemonQueries = 0;
    int enableRequests = 0;

    // The field defaults already describe a desktop with everything granted, so a default object
    // is enough.
    static FakeDesktopAccess allGranted() { return {}; }

    bool accessibilityBusReachable() override { return a11yBus; }
    bool accessibilityEnabled() override {
        ++enabledQueries;
        return a11yEnabled;
    }
    // The request takes effect at once: the next accessibilityEnabled() answers true.
    void enableAccessibility() override {
        ++enableRequests;
        a11yEnabled = true;
    }
    bool inputMethodDaemonReachable() override {
        ++daemonQueries;
        return daemon;
    }
    bool engineRegistered() override { return registered; }
    bool engineActive() override { return active; }
    // Needs a display and a session other than Wayland, so setting wayland alone turns capture off
    // while the clipboard stays readable.
    bool windowCaptureAvailable() override { return display && !wayland; }
    bool waylandSession() override { return wayland; }
    bool clipboardReadable() override { return display; }
    std::string executablePath() override { return "/usr/bin/murvel"; }
    InstalledCopy::Kind copyKind() override { return copy; }
    std::optional<std::string> componentProgram() override { return component; }
};

}  // namespace murvel
