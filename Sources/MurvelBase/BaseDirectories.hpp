#pragma once

// The user's base folders as the XDG base-directory rules name them. A variable that is unset,
// empty or relative is ignored (the rules call a relative value invalid), and the default below
// the home folder is used instead.

#include <filesystem>
#include <optional>
#include <vector>

namespace murvel::BaseDirectories {

// $HOME when it is an absolute path, else the account's home folder from the password database.
// Throws murvel::Error when neither exists: every place would otherwise pick its own stand-in
// (a shared temporary folder, "/"), and settings or keys written there are not the user's.
std::filesystem::path home();

// The variable's value when it is an absolute path, else none.
std::optional<std::filesystem::path> absoluteVariable(const char* name);

std::filesystem::path configHome();  // $XDG_CONFIG_HOME, else ~/.config
std::filesystem::path dataHome();    // $XDG_DATA_HOME, else ~/.local/share
std::filesystem::path cacheHome();   // $XDG_CACHE_HOME, else ~/.cache
// The absolute entries of $XDG_DATA_DIRS in order, else /usr/local/share and /usr/share.
std::vector<std::filesystem::path> dataDirs();

// Our own folder below each: <base>/Murvel.
std::filesystem::path murvelConfig();
std::filesystem::path murvelData();
std::filesystem::path murvelCache();

}  // namespace murvel::BaseDirectories
