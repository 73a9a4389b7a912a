/*
 * Declares a file service without fields, so one instance can be shared and concurrent calls meet
 * only in the file system itself.
 */
#pragma once

#include "MurvelStore/FileManaging.hpp"

namespace murvel {

// FileManaging on the real file system and the process environment.
class SystemFileManager final : public FileManaging {
public:
    std::optional<std::filesystem::path> userDataDirectory() const override;
    std::filesystem::path homeDirectory() const override;
    bool fileExists(const std::filesystem::path& path) const override;
    void removeItem(const std::filesystem::path& path) override;
    // Also throws when the path exists but is not a directory.
    void createDirectory(const std::filesystem::path& path) override;
    // Reads the whole file into memory; an empty file gives empty bytes.
    Bytes contents(const std::filesystem::path& path) const override;
    void writeAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) override;
};

}  // namespace murvel
