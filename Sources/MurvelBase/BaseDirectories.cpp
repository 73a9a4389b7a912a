/*
 * Resolves the user's base folders from the environment, with defaults below the home folder.
 * Single-folder variables pass through absoluteVariable, and the Murvel folders are built on top
 * of the results. The paths are only computed: no folder is created or checked for existence. Each
 * call reads the environment afresh.
 */
#include "MurvelBase/BaseDirectories.hpp"

#include "MurvelBase/Error.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace murvel::BaseDirectories {
namespace fs = std::filesystem;

std::optional<fs::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    // An empty value fails here too, as its first character is the terminating null.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

namespace {

fs::path below(const char* variable, const char* fallback) {
    if (auto value = absoluteVariable(variable)) return *value;
    // home() is reached only when the variable gives no path, so a set variable works even where
    // home() would throw.
    return home() / fallback;
}

}  // namespace

fs::path home() {
    if (auto value = absoluteVariable("HOME")) return *value;
    if (const passwd* entry = getpwuid(getuid());
        entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
        return fs::path(entry->pw_dir);
    }
    throw Error("No home folder: HOME is not set and the account has none. Set HOME to an absolute path.");
}

fs::path configHome() {
    return below("XDG_CONFIG_HOME", ".config");
}
fs::path dataHome() {
    return below("XDG_DATA_HOME", ".local/share");
}
fs::path cacheHome() {
    return below("XDG_CACHE_HOME", ".cache");
}

std::vector<fs::path> dataDirs() {
    const char* value = std::getenv("XDG_DATA_DIRS");
    const std::string_view list = value != nullptr && value[0] != '\0' ? value : "/usr/local/share:/usr/share";
    std::vector<fs::path> folders;
    std::size_t start = 0;
    while (start <= list.size()) {
        // The last entry has no colon after it, so the npos from find is cut to the list's length;
        // start then passes the end and the loop stops. "/a::b:/c" gives /a and /c, dropping the
        // empty and the relative entry.
        const std::size_t end = std::min(list.find(':', start), list.size());
        const std::string_view entry = list.substr(start, end - start);
        if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
        start = end + 1;
    }
    return folders;
}

fs::path murvelConfig() {
    return configHome() / "Murvel";
}
fs::path murvelData() {
    return dataHome() / "Murvel";
}
fs::path murvelCache() {
    return cacheHome() / "Murvel";
}

}  // namespace murvel::BaseDirectories
