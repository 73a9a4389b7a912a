/*
 * Keeps the values in a map behind one mutex, which each method holds for its whole body. Values
 * are copied in and out, so no caller is left with a reference into the map once the lock is
 * released.
 */
#include "MurvelStore/MemoryEncryptedStore.hpp"

namespace murvel {

void MemoryEncryptedStore::write(const Bytes& value, const std::string& key) {
    std::lock_guard guard(lock_);
    items_[key] = value;
}

std::optional<Bytes> MemoryEncryptedStore::read(const std::string& key) {
    std::lock_guard guard(lock_);
    auto found = items_.find(key);
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

void MemoryEncryptedStore::deleteEntry(const std::string& key) {
    std::lock_guard guard(lock_);
    items_.erase(key);
}

void MemoryEncryptedStore::deleteAll() {
    std::lock_guard guard(lock_);
    items_.clear();
}

}  // namespace murvel
