#include "ModelRuntime/ModelsDirectory.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace murvel::ModelsDirectory {

namespace {

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return std::filesystem::temp_directory_path();
}

} // namespace

std::filesystem::path defaultLocation() {
    // Relative values are ignored, as the base-directory convention asks.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        return std::filesystem::path(data) / "Murvel";
    }
    return homeFolder() / ".local" / "share" / "Murvel";
}

std::filesystem::path hubCache(const std::filesystem::path& base) { return base / "hub"; }
std::filesystem::path legacyModels(const std::filesystem::path& base) { return base / "models"; }

} // namespace murvel::ModelsDirectory
