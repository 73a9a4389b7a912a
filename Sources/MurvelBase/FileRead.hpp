#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace murvel {

// The whole contents of a regular file. Nothing, with `error` set, when the
// path is no regular file (std::errc::no_such_file_or_directory,
// std::errc::is_a_directory), cannot be opened (errno) or fails midway
// (std::errc::io_error); callers word their own message from it.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::error_code& error);

}  // namespace murvel
