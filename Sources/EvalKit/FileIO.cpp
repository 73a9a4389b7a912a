#include "EvalKit/FileIO.hpp"

#include "EvalKit/EvalError.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace murvel {

std::string readWholeFile(const std::string& path, std::string_view what) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw EvalFileError(std::string(what) + " " + path + ": is a folder, not a file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw EvalFileError(std::string(what) + " " + path + ": cannot be read (" + std::strerror(errno) + ")");
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw EvalFileError(std::string(what) + " " + path + ": reading failed");
    return buffer.str();
}

void writeWholeFileAtomically(const std::string& path, std::string_view bytes, std::string_view what) {
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::string name = ".";
    name.append(target.filename().string());
    name.append(".XXXXXX");
    std::string pattern = (folder / name).string();
    const int fd = ::mkstemp(pattern.data());
    const auto failure = [&](const std::string& step) {
        return EvalFileError(std::string(what) + " " + path + ": " + step + " (" + std::strerror(errno) + ")");
    };
    if (fd < 0) throw failure("cannot be written");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const EvalFileError error = failure("writing failed");
            ::close(fd);
            ::unlink(pattern.c_str());
            throw error;
        }
        written += static_cast<std::size_t>(n);
    }
    // mkstemp makes the file private; keep the mode of the file it replaces.
    struct stat existing {};
    ::fchmod(fd, ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644);
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const EvalFileError error = failure("writing failed");
        ::unlink(pattern.c_str());
        throw error;
    }
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        const EvalFileError error = failure("cannot be replaced");
        ::unlink(pattern.c_str());
        throw error;
    }
}

}  // namespace murvel
