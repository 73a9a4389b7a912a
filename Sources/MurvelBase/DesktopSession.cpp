/*
 * Decides the session type and locates the compositor's socket. The functions with parameters hold
 * the rules and depend on their arguments alone; the ones without feed them the process
 * environment.
 */
#include "MurvelBase/DesktopSession.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace murvel::DesktopSession {

namespace {

std::string_view value(const char* raw) {
    // getenv returns null for an unset variable, and a string_view must not be built from null.
    return raw ? std::string_view(raw) : std::string_view();
}

}  // namespace

bool isWayland(const char* sessionType, const char* waylandDisplay) {
    const std::string_view type = value(sessionType);
    if (type == "wayland") return true;
    // A display of "wayland-0" counts with a session type of "tty" or none, but not with "x11".
    return !value(waylandDisplay).empty() && type != "x11";
}

bool isWayland() {
    return isWayland(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

std::optional<std::filesystem::path> waylandSocket(const char* waylandDisplay, const char* runtimeDir) {
    const std::string_view display = value(waylandDisplay);
    if (display.empty()) return std::nullopt;
    std::filesystem::path socket(display);
    if (socket.is_absolute()) return socket;
    const std::string_view runtime = value(runtimeDir);
    if (runtime.empty()) return std::nullopt;
    return std::filesystem::path(runtime) / socket;
}

bool waylandSocketExists() {
    const auto socket = waylandSocket(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_RUNTIME_DIR"));
    if (!socket) return false;
    struct stat info {};
    // Looks only at the file's type; no connection is tried.
    return ::stat(socket->c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace murvel::DesktopSession
