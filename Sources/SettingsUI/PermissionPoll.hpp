#pragma once

#include "MurvelCore/ClipboardRules.hpp"
#include "MurvelCore/DesktopEntries.hpp"
#include "SettingsUI/LoginItem.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace murvel {

// The desktop services the settings read; each unset one answers "no"
// (clipboard: unrestricted). The application fills them from its permission
// checks and clipboard reader; tests from doubles.
struct SettingsServices {
    std::function<bool()> hasAccessibility;
    std::function<bool()> hasInputMonitoring;
    std::function<bool()> hasScreenRecording;
    std::function<ClipboardAccessState()> clipboardAccessState;
    // Reads the clipboard once so the desktop may ask; answers the state after it.
    std::function<ClipboardAccessState()> primeClipboardAccess;
    std::function<void()> clearClipboardCache;
    // The installed applications; DesktopEntries::installed() when unset.
    std::function<std::vector<DesktopAppIds::Entry>()> installedApplications;
    // The login item; the user's XDG autostart entry when null.
    std::shared_ptr<LoginItemService> loginItem;
};

// The permission flags and the clipboard's access state as last read: the
// settings window polls them while it is open.
class PermissionPoll {
public:
    explicit PermissionPoll(const SettingsServices& services) : services_(services) {}

    // Reads them all again; true when any changed.
    bool refresh();

    bool hasAccessibility() const { return accessibility_; }
    bool hasInputMonitoring() const { return inputMonitoring_; }
    bool hasScreenRecording() const { return screenRecording_; }
    ClipboardAccessState clipboardAccess() const { return clipboard_; }

    // Clipboard context switched on while the desktop has not been asked yet:
    // reads the clipboard once so that it asks. True when it did.
    bool primeClipboardIfNeeded(bool includeClipboard);
    // The clipboard context switch changed: primes the access when on,
    // forgets what was read when off.
    void clipboardSwitched(bool on);

private:
    ClipboardAccessState readClipboardState() const;

    const SettingsServices& services_;
    bool accessibility_ = false;
    bool inputMonitoring_ = false;
    bool screenRecording_ = false;
    ClipboardAccessState clipboard_ = ClipboardAccessState::unrestricted;
};

}  // namespace murvel
