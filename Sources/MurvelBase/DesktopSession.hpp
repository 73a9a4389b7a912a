#pragma once

// What kind of desktop session this process runs in, decided from the
// environment by one rule for every caller (the pipeline, `--doctor`, the
// settings' Setup pane, the agent's start).

#include <filesystem>
#include <optional>

namespace murvel::DesktopSession {

// A Wayland session: XDG_SESSION_TYPE says "wayland", or a compositor is
// named (WAYLAND_DISPLAY non-empty) and the session type does not say "x11"
// (a compositor started by hand sets no session type; an X11 session that
// also runs a nested compositor says "x11"). Unset and empty values count
// alike.
bool isWayland(const char* sessionType, const char* waylandDisplay);
// The same from the process environment.
bool isWayland();

// The compositor's socket WAYLAND_DISPLAY names: an absolute path as given,
// else below XDG_RUNTIME_DIR; nothing when either is missing.
std::optional<std::filesystem::path> waylandSocket(const char* waylandDisplay, const char* runtimeDir);
// Whether the environment's compositor socket exists (a client could connect).
bool waylandSocketExists();

}  // namespace murvel::DesktopSession
