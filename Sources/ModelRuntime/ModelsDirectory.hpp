#pragma once

#include <filesystem>

namespace murvel::ModelsDirectory {

// $XDG_DATA_HOME/Murvel when that variable is an absolute path, else ~/.local/share/Murvel.
// The application creates it; the hub cache lives in its "hub" and older snapshots in its
// "models" subfolder.
std::filesystem::path defaultLocation();

std::filesystem::path hubCache(const std::filesystem::path& base);
std::filesystem::path legacyModels(const std::filesystem::path& base);

}  // namespace murvel::ModelsDirectory
