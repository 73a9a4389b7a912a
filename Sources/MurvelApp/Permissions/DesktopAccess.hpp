#pragma once

#include <memory>
#include <optional>
#include <string>

#include "MurvelApp/InstalledCopy.hpp"

namespace murvel {

// What the desktop session lets Murvel do, asked afresh at every call. On Linux
// the privacy "permissions" are services of the session: the accessibility bus
// (AT-SPI) for reading fields, the input-method daemon (IBus) for keys and the
// ghost, the X11 display for window capture and the clipboard. Every query
// answers false when the service does not answer; none of them blocks for long.
class DesktopAccess {
public:
    virtual ~DesktopAccess() = default;

    // org.a11y.Bus hands out an address and a connection to it opens.
    virtual bool accessibilityBusReachable() = 0;
    // org.a11y.Status IsEnabled: toolkits such as Qt expose their widgets only then.
    virtual bool accessibilityEnabled() = 0;
    // Asks the bus to turn accessibility on (what a screen reader does).
    virtual void enableAccessibility() = 0;

    virtual bool inputMethodDaemonReachable() = 0;
    // An agent registered Murvel's engine with the daemon (an installed
    // component file alone does not count: no agent may run).
    virtual bool engineRegistered() = 0;
    // Murvel's engine is the daemon's current global engine.
    virtual bool engineActive() = 0;

    // An X11 display connection in a session that is not Wayland: other windows
    // can be captured for on-screen text.
    virtual bool windowCaptureAvailable() = 0;
    // A Wayland session (GNOME's default). No client may read another window's
    // pixels there, nor place a window at another application's caret: window
    // capture, the overlay and the accessory button are X11's alone.
    virtual bool waylandSession() { return false; }
    // Murvel among GNOME's input sources, in a few words (empty outside GNOME).
    virtual std::string gnomeInputSources() { return {}; }
    // A display connection through which the clipboard can be asked; its contents
    // are never read here.
    virtual bool clipboardReadable() = 0;

    // The running executable, as the kernel names it.
    virtual std::string executablePath() = 0;
    // Which copy that is: a source build, installed or the package's.
    virtual InstalledCopy::Kind copyKind() { return InstalledCopy::Kind::sourceBuild; }
    // The program Murvel's IBus component file makes ibus-daemon start, when one is installed.
    virtual std::optional<std::string> componentProgram() { return std::nullopt; }
};

// The real session services, as this process sees them.
std::unique_ptr<DesktopAccess> makeSystemDesktopAccess();

}  // namespace murvel
