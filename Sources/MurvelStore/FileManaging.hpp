#pragma once

#include "MurvelStore/Bytes.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace murvel {

// The file-system service the store works through. Failures throw
// std::filesystem::filesystem_error.
class FileManaging {
public:
    virtual ~FileManaging() = default;

    // The user's data directory ($XDG_DATA_HOME), or none when it is not set.
    virtual std::optional<std::filesystem::path> userDataDirectory() const = 0;
    virtual std::filesystem::path homeDirectory() const = 0;

    virtual bool fileExists(const std::filesystem::path& path) const = 0;
    // Removes a file, or a directory with everything in it.
    virtual void removeItem(const std::filesystem::path& path) = 0;
    // Creates a directory with any missing parents; an existing directory is fine.
    virtual void createDirectory(const std::filesystem::path& path) = 0;
    virtual Bytes contents(const std::filesystem::path& path) const = 0;
    // Readers see the old file or the new one, never a part of either.
    virtual void writeAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) = 0;
};

// The process's real file system.
std::shared_ptr<FileManaging> defaultFileManager();

}  // namespace murvel
