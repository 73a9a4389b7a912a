/*
 * Reads a file into a string after checking that the path, with symbolic links followed, is a
 * regular file. This keeps devices and pipes, whose reads could block or never end, from being
 * opened.
 */
#include "MurvelBase/FileRead.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace murvel {

std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    const auto status = std::filesystem::status(path, error);
    if (error) return std::nullopt;
    if (std::filesystem::is_directory(status)) {
        error = std::make_error_code(std::errc::is_a_directory);
        return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(status)) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    // Streams do not report a cause, so errno is cleared first and read after a failed open;
    // EACCES stands in when it is still 0.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::error_code(errno ? errno : EACCES, std::generic_category());
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    return text.str();
}

}  // namespace murvel
