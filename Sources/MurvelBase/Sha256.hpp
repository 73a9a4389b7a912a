#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace murvel {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits: the store's entry names,
// the corpus identity, request fingerprints and the hub's blob names are all written this way.
std::string sha256Hex(std::string_view bytes);

// The same digest of a file's contents, read in chunks; throws std::filesystem::filesystem_error
// when the file cannot be read.
std::string sha256HexOfFile(const std::filesystem::path& path);

}  // namespace murvel
