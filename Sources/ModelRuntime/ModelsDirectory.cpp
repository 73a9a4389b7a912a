/*
 * Maps a models folder to its cache folders and moves a hub cache from its legacy place to the
 * current one. The default location keeps its caches apart from its data, while any other base
 * holds them in its own subfolders. The path functions change nothing on disk; adoptHubCache
 * creates, renames and removes.
 */
#include "ModelRuntime/ModelsDirectory.hpp"

#include "MurvelBase/BaseDirectories.hpp"
#include "MurvelBase/MurvelLog.hpp"

namespace murvel::ModelsDirectory {

namespace fs = std::filesystem;

std::filesystem::path defaultLocation() {
    return BaseDirectories::murvelData();
}

namespace {

bool isDefaultLocation(const fs::path& base) {
    std::error_code ignored;
    // The textual comparison also works for folders that do not exist yet; the second test
    // recognizes the same folder through a symbolic link.
    return base.lexically_normal() == defaultLocation().lexically_normal() ||
           fs::equivalent(base, defaultLocation(), ignored);
}

}  // namespace

std::filesystem::path hubCache(const std::filesystem::path& base) {
    return isDefaultLocation(base) ? BaseDirectories::murvelCache() / "hub" : legacyHubCache(base);
}
std::filesystem::path weightCache(const std::filesystem::path& base) {
    return isDefaultLocation(base) ? BaseDirectories::murvelCache() / "weights" : base / "weights";
}
std::filesystem::path legacyHubCache(const std::filesystem::path& base) {
    return base / "hub";
}
std::filesystem::path legacyModels(const std::filesystem::path& base) {
    return base / "models";
}

std::filesystem::path adoptHubCache(const std::filesystem::path& base) {
    const fs::path cache = hubCache(base);
    const fs::path legacy = legacyHubCache(base);
    std::error_code error;
    // Outside the default location both paths are the same, so there is nothing to move.
    if (cache == legacy || !fs::is_directory(legacy, error)) return cache;
    fs::create_directories(cache, error);
    bool moved = false;
    bool left = false;
    for (const auto& entry : fs::directory_iterator(legacy, error)) {
        const fs::path target = cache / entry.path().filename();
        std::error_code moveError;
        // A repository already in the new cache wins; the older copy is left where it is.
        if (fs::exists(fs::symlink_status(target, moveError))) {
            left = true;
            continue;
        }
        fs::rename(entry.path(), target, moveError);
        if (moveError) {
            MurvelLog::model().error("Could not move " + entry.path().string() + " to " + target.string() + ": " +
                                     moveError.message());
            // Before the first move the legacy cache can stay in use whole. After one, the new
            // cache is used and the rest stays behind.
            if (!moved) return legacy;
            left = true;
            continue;
        }
        moved = true;
    }
    if (!left) fs::remove(legacy, error);
    if (moved) MurvelLog::model().notice("Moved the hub cache from " + legacy.string() + " to " + cache.string());
    return cache;
}

}  // namespace murvel::ModelsDirectory
