/*
 * Gathers clues about the focused application from its window, its process and the caller's query,
 * then matches them against the installed desktop entries. The entry list is the state shared
 * between threads: it is cached under a mutex and refreshed by entries(). One path may block on
 * these reads, while the other settles for whatever list is already there.
 */
#include "InputMethod/AppIdentity.hpp"

#include "MurvelCore/DesktopEntries.hpp"
#include "MurvelCore/Version.hpp"
#include "X11Window/FocusedWindow.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace murvel::InputMethod {

namespace {

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::optional<std::string> processExecutable(std::int64_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink writes no terminating zero, so the string is built from the returned length. Zero
    // or less covers a process that has ended or whose link can't be read.
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    if (n <= 0) return std::nullopt;
    return std::string(path, static_cast<std::size_t>(n));
}

std::optional<std::string> processFlatpakID(std::int64_t pid) {
    if (pid <= 0) return std::nullopt;
    // The path goes through the process's own root directory, so it finds the file as that process
    // sees it.
    auto info = readFile("/proc/" + std::to_string(pid) + "/root/.flatpak-info");
    if (!info) return std::nullopt;
    return DesktopAppIds::flatpakApplicationID(*info);
}

AppIdentityResolver::Sources AppIdentityResolver::systemSources() {
    Sources s;
    s.focusedWindow = X11Window::focusedWindowClues;
    s.installedEntries = DesktopEntries::installed;
    s.executable = processExecutable;
    s.flatpakID = processFlatpakID;
    s.ownPid = static_cast<std::int64_t>(::getpid());
    return s;
}

std::vector<DesktopAppIds::Entry> AppIdentityResolver::entries() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The lock stays held during the read, so a second caller waits and then reuses the fresh
    // list. A list read at 100 s still serves at 130 s and is replaced by the first call after
    // that.
    if ((!haveEntries_ || now - readAt_ > refresh) && sources_.installedEntries) {
        entries_ = sources_.installedEntries();
        readAt_ = now;
        haveEntries_ = true;
    }
    return entries_;
}

std::optional<FrontmostApplication> AppIdentityResolver::resolve(const IdentityQuery& query) {
    const auto window = sources_.focusedWindow ? sources_.focusedWindow() : std::nullopt;
    // The window's process when there is a window, else the tree's (whose
    // focus may still be on the window left).
    std::optional<std::int64_t> pid = window ? window->pid : query.accessiblePid;
    // A window without a process id leaves pid empty instead of borrowing the tree's, which could
    // belong to another application. The own process is settled here, before any lookup.
    if (pid && *pid == sources_.ownPid)
        return FrontmostApplication{std::string(kApplicationIdentifier), std::string("Murvel")};

    DesktopAppIds::Clues clues;
    if (window) {
        clues.applicationID = window->applicationID;
        clues.wmClassClass = window->wmClassClass;
        clues.wmClassInstance = window->wmClassInstance;
    }
    if (pid) {
        if (sources_.flatpakID) clues.flatpakID = sources_.flatpakID(*pid);
        if (sources_.executable) clues.executable = sources_.executable(*pid);
    }
    clues.programName = query.programName;
    const std::vector<DesktopAppIds::Entry> installed = entries();
    auto found = DesktopAppIds::resolve(clues, installed);
    if (!found) return std::nullopt;
    // The entry's name comes first, then the tree's name, then the bare id.
    std::string name = !found->name.empty() ? found->name : query.accessibleName.value_or(found->id);
    if (found->id == kApplicationIdentifier) name = "Murvel";
    return FrontmostApplication{found->id, std::move(name)};
}

std::optional<FrontmostApplication> AppIdentityResolver::resolveFromReadEntries(const IdentityQuery& query) {
    if (!query.programName || query.programName->empty()) return std::nullopt;
    std::vector<DesktopAppIds::Entry> known;
    {
        // entries() holds this mutex while it reads, so waiting for it could block the caller; a
        // busy lock counts as no answer.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || !haveEntries_) return std::nullopt;
        known = entries_;
    }
    DesktopAppIds::Clues clues;
    clues.programName = query.programName;
    auto found = DesktopAppIds::resolve(clues, known);
    if (!found || found->name.empty()) return std::nullopt;  // only an installed entry's id
    return FrontmostApplication{found->id, found->name};
}

std::optional<FrontmostApplication> focusedApplicationIdentity() {
    // Static, so the cached entries outlast a single call; with an empty query, only the window
    // and its process give clues.
    static AppIdentityResolver resolver(AppIdentityResolver::systemSources());
    return resolver.resolve({});
}

}  // namespace murvel::InputMethod
