#pragma once

#include "MurvelStore/EncryptedStore.hpp"
#include "MurvelStore/FileManaging.hpp"
#include "MurvelStore/KeyProviding.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace murvel {

// The real store: one AES-256-GCM sealed file per key in one directory, named by
// the SHA-256 of the key text so that the key itself is stored nowhere. Each file
// is nonce (12 bytes) + ciphertext + tag (16 bytes); the key text is the
// associated data, so a file moved to another key's name fails to open.
// Holds no lock: every write is atomic and the later of two writers wins.
class FileEncryptedStore final : public EncryptedStore {
public:
    // Creates the directory with any missing parents; throws when that fails.
    FileEncryptedStore(std::filesystem::path directory, std::shared_ptr<KeyProviding> keyProvider,
                       std::shared_ptr<FileManaging> fileManager = defaultFileManager());

    const std::filesystem::path& directory() const { return directory_; }
    // Where the entry of a key lives, whether or not it exists.
    std::filesystem::path entryPath(std::string_view key) const;

    void write(const Bytes& value, const std::string& key) override;
    // Throws StoreError::undecryptable for an entry that fails to open (the file is
    // left in place) and the key source's own error when the key is unavailable.
    std::optional<Bytes> read(const std::string& key) override;
    void deleteEntry(const std::string& key) override;
    void deleteAll() override;

private:
    std::filesystem::path directory_;
    std::shared_ptr<KeyProviding> keys_;
    std::shared_ptr<FileManaging> fileManager_;
};

}  // namespace murvel
