/*
 * Turns the answers of a DesktopAccess into yes/no gates and into the text of the permissions
 * report. Nothing is stored here: each function puts its questions to the access object again, so
 * the raw values and the verdict on one report line come from separate calls and can differ if the
 * session changes in between. isReady builds on hasAccessibility and hasInputMonitoring, and
 * doctorReport prints the raw answers next to these gates, so a change to a gate shows up in the
 * report as well.
 */
#include "MurvelApp/Permissions/Permissions.hpp"

#include "MurvelCore/Version.hpp"

namespace murvel::Permissions {

namespace {

const char* word(bool value) {
    return value ? "true" : "false";
}

}  // namespace

bool hasAccessibility(DesktopAccess& access) {
    return access.accessibilityBusReachable() && access.accessibilityEnabled();
}

bool hasInputMonitoring(DesktopAccess& access) {
    // Must come first: with registered=false and active=false the next line alone would answer
    // true, even with no daemon to deliver keys. With the daemon up, that same pair passes, while
    // registered=true with active=false fails.
    if (!access.inputMethodDaemonReachable()) return false;
    return access.engineActive() || !access.engineRegistered();
}

bool isReady(DesktopAccess& access) {
    return hasAccessibility(access) && hasInputMonitoring(access);
}

bool hasScreenRecording(DesktopAccess& access) {
    return access.windowCaptureAvailable();
}

void requestAccessibility(DesktopAccess& access) {
    // Writes the setting only when the bus answers and the setting is off. No result comes back,
    // so a caller has to ask hasAccessibility again to learn whether it took effect.
    if (access.accessibilityBusReachable() && !access.accessibilityEnabled()) access.enableAccessibility();
}

std::string updatesLine(InstalledCopy::Kind copy) {
    switch (copy) {
        case InstalledCopy::Kind::sourceBuild:
            return "  Updates           DISABLED \u2014 no self-updater in a source build; git pull and scripts/run "
                   "update it";
        case InstalledCopy::Kind::installed:
            return "  Updates           DISABLED \u2014 no self-updater in an installed copy; build the new version "
                   "and cmake --install it again";
        case InstalledCopy::Kind::packaged:
            return "  Updates           DISABLED \u2014 no self-updater in the Debian package; install the newer "
                   "murvel package";
    }
    // Reached only by a value that matches no case; the report then has an empty update line.
    return {};
}

std::string doctorReport(DesktopAccess& access) {
    std::string r;
    r += "Murvel permissions doctor\n";
    r += "  app id    : ";
    r += kApplicationIdentifier;
    r += "\n";
    r += "  path      : " + access.executablePath() + "\n";

    // Both values are asked for even when the bus is unreachable, unlike in hasAccessibility, so
    // the report shows which of the two fails.
    const bool busReachable = access.accessibilityBusReachable();
    const bool enabled = access.accessibilityEnabled();
    r += std::string("  Accessibility     atspiBus=") + word(busReachable) + "  IsEnabled=" + word(enabled) +
         "  => hasAccessibility=" + word(hasAccessibility(access)) + "\n";

    const bool daemon = access.inputMethodDaemonReachable();
    // Without a daemon the engine is not asked about, and both fields print false.
    const bool registered = daemon && access.engineRegistered();
    const bool active = daemon && access.engineActive();
    r += std::string("  IBus engine       ibusDaemon=") + word(daemon) + "  engineRegistered=" + word(registered) +
         "  engineActive=" + word(active) + "  => hasInputMonitoring=" + word(hasInputMonitoring(access)) + "\n";

    // The program ibus-daemon starts for Murvel when no agent runs: this copy or another.
    if (const auto program = access.componentProgram()) {
        // The paths are compared as text, so two spellings of one file count as different
        // programs.
        const bool self = *program == access.executablePath();
        r += "  IBus component    starts " + *program +
             (self ? "  (this program)\n" : "  (not this program: scripts/install-ibus-component names this one)\n");
    }
    // An empty answer leaves the whole line out.
    if (const std::string sources = access.gnomeInputSources(); !sources.empty())
        r += "  GNOME input source " + sources + "\n";
    if (access.waylandSession()) {
        // What a Wayland session gives instead; the overlay and the accessory
        // button go with the capture.
        r += "  X11 capture       wayland=true  x11Capture=false  (optional \u2014 on-screen OCR context: "
             "Wayland lets no application read other windows, so there is none; ghosts show in the field as "
             "preedit, through GNOME Shell's input method in a window on Xwayland where it runs, Qt fields and "
             "browsers get none; the accessory button only there, on Xwayland)\n";
        // The input-method daemon names a field's client only as the focus arrives.
        r += "  Wayland focus     a field that had the focus before the agent started gets suggestions from the "
             "next focus change (click another window and back)\n";
    } else {
        r += std::string("  X11 capture       x11Capture=") + word(hasScreenRecording(access)) +
             "  (optional \u2014 on-screen OCR context)\n";
    }
    r += std::string("  Clipboard         readable=") + word(access.clipboardReadable()) +
         "  (optional \u2014 clipboard context; never prints contents)\n";
    r += std::string("  isReady   : ") + word(isReady(access)) + "   (pipeline starts only when true)\n";
    r += updatesLine(access.copyKind());
    // updatesLine ends without a line break: the first one ends its line, the second leaves a
    // blank line before the note.
    r += "\n\n";
    r += "  NOTE: these answers describe the desktop session this process runs in: its D-Bus\n";
    r += "  session bus and display. Run from a terminal, that is the terminal's session, which\n";
    r += "  outside the desktop (ssh, another seat) can print false while Murvel is fine, and the\n";
    r += "  engine lines are true only while a Murvel agent runs. To check the real app, open its\n";
    r += "  tray menu; the top line reports the same state from inside it.";
    return r;
}

}  // namespace murvel::Permissions
