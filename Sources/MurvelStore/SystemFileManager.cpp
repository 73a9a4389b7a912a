/*
 * Carries out the store's file operations on the real disk, using std::filesystem for paths and
 * directories and POSIX calls for reading. The std::filesystem overloads used here throw on
 * failure, and the reading code checks each call itself. The object has no state, so one shared
 * instance serves the whole process.
 */
#include "MurvelStore/SystemFileManager.hpp"

#include "MurvelBase/AtomicFile.hpp"
#include "MurvelBase/BaseDirectories.hpp"
#include "MurvelBase/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace murvel {
namespace fs = std::filesystem;

std::optional<fs::path> SystemFileManager::userDataDirectory() const {
    return BaseDirectories::absoluteVariable("XDG_DATA_HOME");
}

fs::path SystemFileManager::homeDirectory() const {
    return BaseDirectories::home();
}

// Follows symbolic links, so a link whose target is gone counts as missing.
bool SystemFileManager::fileExists(const fs::path& path) const {
    return fs::exists(path);
}

// A missing path is no error, and a symbolic link is removed itself, not what it points to.
void SystemFileManager::removeItem(const fs::path& path) {
    fs::remove_all(path);
}

void SystemFileManager::createDirectory(const fs::path& path) {
    fs::create_directories(path);
    // create_directories may merely return false when something already has this name, so a plain
    // file in the way is reported here.
    if (!fs::is_directory(path)) throwFileError("create directory", path, ENOTDIR);
}

Bytes SystemFileManager::contents(const fs::path& path) const {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throwFileError("open", path);
    Bytes bytes;
    std::uint8_t buffer[16384];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the call before any byte arrived, so the read is simply tried
            // again.
            if (errno == EINTR) continue;
            throwFileError("read", path);
        }
        // A read may return less than the buffer holds, so only 0 marks the end. A file of 20000
        // bytes can arrive as 16384, then 3616, then 0.
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

void SystemFileManager::writeAtomically(const fs::path& path, std::span<const std::uint8_t> bytes) {
    // Entries are private to the user; the temporary file's leading dot and suffix keep it apart
    // from the store's entry names.
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
}

std::shared_ptr<FileManaging> defaultFileManager() {
    static const std::shared_ptr<FileManaging> shared = std::make_shared<SystemFileManager>();
    return shared;
}

}  // namespace murvel
