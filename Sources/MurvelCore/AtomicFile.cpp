#include "MurvelCore/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace murvel {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* step, const fs::path& path, int error = errno) {
    throw fs::filesystem_error(step, path, std::error_code(error, std::generic_category()));
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }
    int get() const { return fd_; }
    int close() {
        const int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

fs::path folderOf(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

void syncFile(const fs::path& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) fail("open", path);
    if (::fsync(file.get()) != 0) fail("sync", path);
}

}  // namespace

void syncFolder(const fs::path& folder) {
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) fail("open folder", folder);
    if (::fsync(directory.get()) != 0 && errno != EINVAL) fail("sync folder", folder);
}

mode_t fileModeOr(const fs::path& path, mode_t fallback) {
    struct stat existing {};
    return ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : fallback;
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    // The leading dot keeps the temporary file out of listings and apart from entry names.
    std::string pattern = (folderOf(path) / ("." + path.filename().string() + ".XXXXXX")).string();
    Descriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (file.get() < 0) fail("create temporary file", path);
    const fs::path temporary(pattern);
    try {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("write", temporary);
            }
            done += std::size_t(n);
        }
        if (::fchmod(file.get(), mode) != 0) fail("set mode", temporary);
        if (::fsync(file.get()) != 0) fail("sync", temporary);
        if (file.close() != 0) fail("close", temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) fail("rename", path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    syncFolder(folderOf(path));
}

void renameDurably(const fs::path& written, const fs::path& target) {
    syncFile(written);
    if (::rename(written.c_str(), target.c_str()) != 0) fail("rename", target);
    syncFolder(folderOf(target));
}

}  // namespace murvel
