#pragma once

// The focused application's desktop-file id, found once per focus change
// from what the desktop tells: the X11 window's _GTK_APPLICATION_ID,
// WM_CLASS and _NET_WM_PID, the process's sandbox and executable under
// /proc, and the installed desktop entries (MurvelCore/DesktopEntries). Murvel's
// own process resolves to its own id. The reads block on the X server and the
// file system, so they run off the main loop (on the accessibility
// thread) in the pipeline.

#include "ContextCapture/FieldReader.hpp"
#include "MurvelCore/DesktopAppIds.hpp"
#include "X11Window/FocusedWindow.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace murvel::InputMethod {

using X11Window::WindowClues;

// What the caller knows without the window: the accessibility tree's
// process id and application name, the input method client's program name.
struct IdentityQuery {
    std::optional<std::int64_t> accessiblePid;
    std::optional<std::string> accessibleName;
    std::optional<std::string> programName;
};

class AppIdentityResolver {
public:
    struct Sources {
        std::function<std::optional<WindowClues>()> focusedWindow;
        std::function<std::vector<DesktopAppIds::Entry>()> installedEntries;
        std::function<std::optional<std::string>(std::int64_t pid)> executable;
        std::function<std::optional<std::string>(std::int64_t pid)> flatpakID;
        std::int64_t ownPid = 0;
    };
    // The desktop's own sources: X11, /proc and the desktop entries, this process's pid.
    static Sources systemSources();

    explicit AppIdentityResolver(Sources sources) : sources_(std::move(sources)) {}

    // The application's id and name; nothing when no clue names one. Any thread.
    std::optional<FrontmostApplication> resolve(const IdentityQuery& query);
    // The same from the query's program name alone, against the entries
    // already read; nothing while they are being read or never were. Never
    // waits on the desktop: for the main loop while resolve() is under way.
    std::optional<FrontmostApplication> resolveFromReadEntries(const IdentityQuery& query);

    // The entries, read again at most every `refresh` (an application
    // installed meanwhile is found then).
    std::vector<DesktopAppIds::Entry> entries();

private:
    Sources sources_;
    std::mutex mutex_;
    std::vector<DesktopAppIds::Entry> entries_;
    std::chrono::steady_clock::time_point readAt_{};
    bool haveEntries_ = false;
    static constexpr std::chrono::seconds refresh{30};
};

// /proc/PID/exe, and the application id of a Flatpak sandbox.
std::optional<std::string> processExecutable(std::int64_t pid);
std::optional<std::string> processFlatpakID(std::int64_t pid);

// The identity of the focused application for a caller with no field at
// hand (field diagnostics); blocks, so never on the main loop while a key waits.
std::optional<FrontmostApplication> focusedApplicationIdentity();

}  // namespace murvel::InputMethod
