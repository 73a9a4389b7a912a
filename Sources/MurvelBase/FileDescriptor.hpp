#pragma once

// A POSIX file descriptor owned for one scope, and the error the file helpers throw for a failed
// system call.

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace murvel {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    int get() const { return fd_; }
    // Closes now; the result of close(2), so that a failed final write is not lost.
    int close() {
        const int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// Throws std::filesystem::filesystem_error naming the step, the path and the system error.
[[noreturn]] inline void throwFileError(const char* step, const std::filesystem::path& path, int error = errno) {
    throw std::filesystem::filesystem_error(step, path, std::error_code(error, std::generic_category()));
}

}  // namespace murvel
