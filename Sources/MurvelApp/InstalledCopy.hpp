#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Which copy of Murvel runs, so that what it tells the user (how it is updated, which
// program the desktop starts) is true of that copy.
namespace murvel::InstalledCopy {

enum class Kind {
    sourceBuild,  // a build folder of a clone: git pull, then scripts/run
    installed,    // placed by `cmake --install`
    packaged,     // the Debian package's file
};

// `executable` below `buildTree` is a source build; else one that `dpkgList` (the package's
// file list) names is packaged; any other is installed.
Kind kindOf(const std::filesystem::path& executable, const std::filesystem::path& buildTree,
            const std::filesystem::path& dpkgList);
// This process: /proc/self/exe, the build folder it was compiled in, and the murvel package's
// list in dpkg's database.
Kind running();

// The IBus component files ibus-daemon reads: IBUS_COMPONENT_PATH's folders when set, else
// /usr/share/ibus/component.
std::vector<std::filesystem::path> componentDirectories();
// The program that Murvel's component file in `directories` starts (its <exec> without the
// arguments); nothing when no such file exists or it names none.
std::optional<std::string> componentProgram(const std::vector<std::filesystem::path>& directories);

}  // namespace murvel::InstalledCopy
