/*
 * Replaces a file in such a way that readers meet either the old contents or the new, not a
 * half-written mix. The bytes go to a temporary file beside the target, which is synced, renamed
 * over the target and made durable by syncing the folder. The order matters: renaming before the
 * sync could leave the new name on incomplete data after a crash.
 */
#include "MurvelCore/AtomicFile.hpp"

#include "MurvelCore/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace murvel {
namespace fs = std::filesystem;

namespace {

fs::path folderOf(const fs::path& path) {
    // A bare file name has an empty parent path, which open() would reject.
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

void syncFile(const fs::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throwFileError("open", path);
    if (::fsync(file.get()) != 0) throwFileError("sync", path);
}

}  // namespace

void syncFolder(const fs::path& folder) {
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) throwFileError("open folder", folder);
    // fsync answers EINVAL for a descriptor that does not support syncing, so that is not treated
    // as a failure.
    if (::fsync(directory.get()) != 0 && errno != EINVAL) throwFileError("sync folder", folder);
}

mode_t fileModeOr(const fs::path& path, mode_t fallback) {
    struct stat existing {};
    return ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : fallback;
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    // The leading dot keeps the temporary file out of listings and apart from entry names.
    std::string pattern = (folderOf(path) / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp replaces the X's inside pattern itself, so temporary is taken from it only
    // afterwards. The file sits in the target's folder because rename() cannot cross file systems.
    FileDescriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (file.get() < 0) throwFileError("create temporary file", path);
    const fs::path temporary(pattern);
    try {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throwFileError("write", temporary);
            }
            done += std::size_t(n);
        }
        if (::fchmod(file.get(), mode) != 0) throwFileError("set mode", temporary);
        if (::fsync(file.get()) != 0) throwFileError("sync", temporary);
        if (file.close() != 0) throwFileError("close", temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throwFileError("rename", path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Outside the try, since the temporary name is gone by now: a failure here throws although the
    // new contents are already in place.
    syncFolder(folderOf(path));
}

void renameDurably(const fs::path& written, const fs::path& target) {
    syncFile(written);
    if (::rename(written.c_str(), target.c_str()) != 0) throwFileError("rename", target);
    syncFolder(folderOf(target));
}

}  // namespace murvel
