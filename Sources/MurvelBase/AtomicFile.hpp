#pragma once

// Durable replacement of a file: readers see the old contents or the new, never a part, and a
// crash after the call returns cannot lose the new contents.

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string_view>

namespace murvel {

// Writes the bytes to a unique temporary file beside `path` (same folder, so the rename stays on
// one file system), syncs it, gives it `mode`, renames it over `path` and syncs the folder.
// Throws std::filesystem::filesystem_error naming the step and the path; the old file and no
// temporary file are left behind on failure. The folder must exist.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The same for a file made of pieces held apart (a large file is not copied into one buffer first).
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::string_view> pieces, mode_t mode);

// The permission bits of an existing file, else `fallback` (to keep a replaced file's mode).
mode_t fileModeOr(const std::filesystem::path& path, mode_t fallback);

// For a file written under another name in the target's folder (a resumable download): syncs
// it, renames it to `target` and syncs the folder. Throws std::filesystem::filesystem_error.
void renameDurably(const std::filesystem::path& written, const std::filesystem::path& target);

// Makes the folder's entries (a rename, a new file) durable; throws on failure.
void syncFolder(const std::filesystem::path& folder);

}  // namespace murvel
