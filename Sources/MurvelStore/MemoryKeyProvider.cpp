/*
 * Holds at most one key behind a mutex. The check and the creation happen under the same lock, so
 * threads racing on first use get the same key.
 */
#include "MurvelStore/MemoryKeyProvider.hpp"

namespace murvel {

MemoryKeyProvider::MemoryKeyProvider(std::optional<SymmetricKey> key) : key_(std::move(key)) {}

SymmetricKey MemoryKeyProvider::loadOrCreate() {
    std::lock_guard guard(lock_);
    if (!key_) key_ = SymmetricKey::random();
    return *key_;
}

void MemoryKeyProvider::deleteKey() {
    std::lock_guard guard(lock_);
    key_.reset();
}

std::optional<SymmetricKey> MemoryKeyProvider::load() {
    std::lock_guard guard(lock_);
    return key_;
}

}  // namespace murvel
