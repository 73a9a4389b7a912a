#pragma once

#include <filesystem>

namespace murvel::ModelsDirectory {

// $XDG_DATA_HOME/Murvel when that variable is an absolute path, else ~/.local/share/Murvel.
// The application creates it; local models live in its "models" subfolder.
std::filesystem::path defaultLocation();

// The hub cache of a models folder. It has the layout of the public hub's own cache, whose users
// keep it below the cache folder: for the default location that is $XDG_CACHE_HOME/Murvel/hub;
// any other base (a test's, a tool's own folder) keeps it in its "hub" subfolder.
std::filesystem::path hubCache(const std::filesystem::path& base);
// Where loads keep the repacked weights for the next load of the same model: for the default location
// $XDG_CACHE_HOME/Murvel/weights; any other base keeps them in its "weights" subfolder.
std::filesystem::path weightCache(const std::filesystem::path& base);
// Where earlier versions kept the hub cache: the "hub" subfolder of the base.
std::filesystem::path legacyHubCache(const std::filesystem::path& base);
std::filesystem::path legacyModels(const std::filesystem::path& base);

// The hub cache to use, after moving what an earlier version downloaded into the legacy hub cache
// over to `hubCache` (one rename per repository folder, so nothing is copied and nothing is lost).
// When nothing could be moved (another volume, no permission), the legacy cache stays in use.
std::filesystem::path adoptHubCache(const std::filesystem::path& base);

}  // namespace murvel::ModelsDirectory
