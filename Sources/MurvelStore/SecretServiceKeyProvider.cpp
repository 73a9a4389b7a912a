#include "MurvelStore/SecretServiceKeyProvider.hpp"

#include "MurvelStore/StoreError.hpp"

#include <openssl/crypto.h>

namespace murvel {

SecretServiceKeyProvider::SecretServiceKeyProvider(std::string service, std::string account,
                                                   std::shared_ptr<SecretStoring> secrets)
    : service_(std::move(service)), account_(std::move(account)), secrets_(std::move(secrets)) {}

std::optional<SymmetricKey> SecretServiceKeyProvider::load() {
    std::optional<Bytes> secret = secrets_->lookup(service_, account_);
    if (!secret) return std::nullopt;
    std::optional<SymmetricKey> key = SymmetricKey::fromBytes(*secret);
    const std::size_t length = secret->size();
    OPENSSL_cleanse(secret->data(), secret->size());
    if (!key) throw StoreError::invalidKey(length);
    return key;
}

SymmetricKey SecretServiceKeyProvider::loadOrCreate() {
    if (std::optional<SymmetricKey> existing = load()) return *existing;
    const SymmetricKey created = SymmetricKey::random();
    secrets_->add(service_, account_, "Murvel personal store key", created.bytes());
    // Read back what is stored: when two first uses race, both end up with the key
    // that the secret store kept rather than each sealing under its own.
    std::optional<SymmetricKey> stored = load();
    if (!stored) {
        throw StoreError::secretStore(secretMissingStatus, "the new personal store key could not be read back");
    }
    return *stored;
}

void SecretServiceKeyProvider::deleteKey() {
    secrets_->remove(service_, account_);
}

}  // namespace murvel
