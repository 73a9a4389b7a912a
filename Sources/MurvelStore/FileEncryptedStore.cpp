/*
 * Seals each value under the store key and keeps it as one file whose name is derived from the
 * entry's key text. A write gets the store key, making one if needed, seals, and then replaces the
 * file. A read checks that the file exists, then its size, and only then asks for the store key,
 * so a missing entry is answered without touching the key source. Sealing and opening must pass
 * the same key text as associated data.
 */
#include "MurvelStore/FileEncryptedStore.hpp"

#include "MurvelStore/AesGcm.hpp"
#include "MurvelBase/Sha256.hpp"
#include "MurvelStore/StoreError.hpp"

namespace murvel {
namespace {

// Views the text's own bytes without a copy, so the result must not outlive the string behind it.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

FileEncryptedStore::FileEncryptedStore(std::filesystem::path directory, std::shared_ptr<KeyProviding> keyProvider,
                                       std::shared_ptr<FileManaging> fileManager)
    : directory_(std::move(directory)), keys_(std::move(keyProvider)), fileManager_(std::move(fileManager)) {
    fileManager_->createDirectory(directory_);
}

std::filesystem::path FileEncryptedStore::entryPath(std::string_view key) const {
    return directory_ / (sha256Hex(key) + ".bin");
}

void FileEncryptedStore::write(const Bytes& value, const std::string& key) {
    const SymmetricKey storeKey = keys_->loadOrCreate();
    // Sealing comes before any file work, so a failure to get the key or to seal leaves the
    // previous entry as it was.
    const Bytes box = AesGcm::seal(storeKey, value, bytesOf(key));
    // A wipe or a removal behind the store's back must not leave it unusable.
    fileManager_->createDirectory(directory_);
    fileManager_->writeAtomically(entryPath(key), box);
}

std::optional<Bytes> FileEncryptedStore::read(const std::string& key) {
    const std::filesystem::path path = entryPath(key);
    if (!fileManager_->fileExists(path)) return std::nullopt;
    const Bytes box = fileManager_->contents(path);
    // Nonce and tag alone take 12 + 16 = 28 bytes, so a shorter file cannot be a sealed entry. A
    // file of exactly 28 bytes holds an empty value and goes on to be opened.
    if (box.size() < AesGcm::overhead) throw StoreError::undecryptable();
    // Never create a key here: a new key could open nothing that exists and would
    // replace the one the entries were sealed under.
    const std::optional<SymmetricKey> storeKey = keys_->load();
    if (!storeKey) throw StoreError::undecryptable();
    std::optional<Bytes> value = AesGcm::open(*storeKey, box, bytesOf(key));
    if (!value) throw StoreError::undecryptable();
    return value;
}

void FileEncryptedStore::deleteEntry(const std::string& key) {
    const std::filesystem::path path = entryPath(key);
    if (fileManager_->fileExists(path)) fileManager_->removeItem(path);
}

// The store key is kept, so later writes go on under the same one.
void FileEncryptedStore::deleteAll() {
    if (!fileManager_->fileExists(directory_)) return;
    fileManager_->removeItem(directory_);
    fileManager_->createDirectory(directory_);
}

}  // namespace murvel
