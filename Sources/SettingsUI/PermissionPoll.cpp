/*
 * Caches the permission flags and the clipboard access state, so a caller can poll often and
 * redraw only when refresh() reports a change. The services are held by reference and must outlive
 * this object.
 */
#include "SettingsUI/PermissionPoll.hpp"

namespace murvel {

ClipboardAccessState PermissionPoll::readClipboardState() const {
    return services_.clipboardAccessState ? services_.clipboardAccessState() : ClipboardAccessState::unrestricted;
}

bool PermissionPoll::refresh() {
    const bool accessibility = services_.hasAccessibility && services_.hasAccessibility();
    const bool input = services_.hasInputMonitoring && services_.hasInputMonitoring();
    const bool screen = services_.hasScreenRecording && services_.hasScreenRecording();
    const ClipboardAccessState clipboard = readClipboardState();
    if (accessibility == accessibility_ && input == inputMonitoring_ && screen == screenRecording_ &&
        clipboard == clipboard_) {
        return false;  // an unchanged poll redraws nothing
    }
    accessibility_ = accessibility;
    inputMonitoring_ = input;
    screenRecording_ = screen;
    clipboard_ = clipboard;
    return true;
}

// True means the clipboard was primed, not that the state changed: the answer may still be
// notDetermined, and then the next call primes again.
bool PermissionPoll::primeClipboardIfNeeded(bool includeClipboard) {
    if (!includeClipboard || clipboard_ != ClipboardAccessState::notDetermined) return false;
    if (!services_.primeClipboardAccess) return false;
    clipboard_ = services_.primeClipboardAccess();
    return true;
}

void PermissionPoll::clipboardSwitched(bool on) {
    if (on) {
        if (services_.primeClipboardAccess) clipboard_ = services_.primeClipboardAccess();
    } else {
        // The cache is cleared before the state is read again, so that the reading comes after the
        // clipboard contents are forgotten.
        if (services_.clearClipboardCache) services_.clearClipboardCache();
        clipboard_ = readClipboardState();
    }
}

}  // namespace murvel
