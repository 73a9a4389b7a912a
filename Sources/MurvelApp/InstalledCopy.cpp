/*
 * Works out which kind of copy an executable is and which program the IBus component file starts.
 * kindOf compares a path with a build folder, then with a package's file list; running applies it
 * to this process. componentDirectories supplies the folders in search order, and componentProgram
 * reads the first component file that opens in the folders it is given.
 */
#include "MurvelApp/InstalledCopy.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

namespace murvel::InstalledCopy {

namespace fs = std::filesystem;

namespace {

// Resolves links in the part of the path that exists; on an error only the text is tidied.
fs::path normal(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

// /a/build/bin/x relative to /a/build is bin/x, so inside; /a/build2/x becomes ../build2/x, so
// outside, where a plain prefix test would be fooled. The folder itself gives "." and counts as
// inside.
bool isWithin(const fs::path& path, const fs::path& folder) {
    const fs::path relative = normal(path).lexically_relative(normal(folder));
    return !relative.empty() && *relative.begin() != "..";
}

// Compares whole lines as text, without resolving links. A list that cannot be opened yields no
// lines and so false.
bool listNames(const fs::path& list, const fs::path& executable) {
    std::ifstream in(list);
    const std::string wanted = executable.string();
    for (std::string line; std::getline(in, line);)
        if (line == wanted) return true;
    return false;
}

}  // namespace

Kind kindOf(const fs::path& executable, const fs::path& buildTree, const fs::path& dpkgList) {
    // The build folder wins over the package list; an empty buildTree skips this test.
    if (!buildTree.empty() && isWithin(executable, buildTree)) return Kind::sourceBuild;
    if (listNames(dpkgList, executable)) return Kind::packaged;
    return Kind::installed;
}

Kind running() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return Kind::sourceBuild;  // nothing known: the clone's own words
    return kindOf(self, MURVEL_BUILD_TREE, "/var/lib/dpkg/info/murvel.list");
}

std::vector<fs::path> componentDirectories() {
    const char* path = std::getenv("IBUS_COMPONENT_PATH");
    if (!path || !*path) return {"/usr/share/ibus/component"};
    std::vector<fs::path> directories;
    std::string_view rest = path;
    // Empty entries are dropped: "/a::/b" gives two folders, and ":" alone gives none, not the
    // default.
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view one = rest.substr(0, colon);
        if (!one.empty()) directories.emplace_back(std::string(one));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return directories;
}

// The first file that opens decides: if it names no program, later folders are not tried.
std::optional<std::string> componentProgram(const std::vector<fs::path>& directories) {
    for (const fs::path& directory : directories) {
        std::ifstream in(directory / "murvel.xml");
        if (!in) continue;
        // A component file is a page of XML; more than this is not ours.
        std::string chunk(64 * 1024, '\0');
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // A file shorter than the buffer is the normal case; gcount tells how much was really
        // read.
        chunk.resize(static_cast<std::size_t>(in.gcount()));
        const auto open = chunk.find("<exec>");
        const auto close = chunk.find("</exec>", open == std::string::npos ? 0 : open);
        if (open == std::string::npos || close == std::string::npos) return std::nullopt;
        std::string exec = chunk.substr(open + 6, close - open - 6);
        const auto start = exec.find_first_not_of(" \t\n");
        if (start == std::string::npos) return std::nullopt;
        exec.erase(0, start);
        std::string program;
        // Quotes let the path hold spaces: "/opt/my app/murvel" --x gives /opt/my app/murvel.
        // Unquoted, the program ends at the first blank.
        if (exec.front() == '"' || exec.front() == '\'') {
            const auto end = exec.find(exec.front(), 1);
            if (end == std::string::npos) return std::nullopt;
            program = exec.substr(1, end - 1);
        } else {
            program = exec.substr(0, exec.find_first_of(" \t\n"));
        }
        if (program.empty()) return std::nullopt;
        return program;
    }
    return std::nullopt;
}

}  // namespace murvel::InstalledCopy
