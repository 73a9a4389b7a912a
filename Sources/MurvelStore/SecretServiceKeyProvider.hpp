#pragma once

#include "MurvelStore/KeyProviding.hpp"
#include "MurvelStore/SecretStoring.hpp"

#include <memory>
#include <string>

namespace murvel {

// The store key kept as one binary secret in the user's Secret Service, named by
// service and account. It never touches the disk outside the secret store.
class SecretServiceKeyProvider final : public KeyProviding {
public:
    SecretServiceKeyProvider(std::string service, std::string account,
                             std::shared_ptr<SecretStoring> secrets = secretServiceStore());

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

    // Throws StoreError::secretStore when the secret store fails or is locked and
    // StoreError::invalidKey when the stored secret is not a 32-byte key; neither
    // replaces what is stored.
    SymmetricKey loadOrCreate() override;
    void deleteKey() override;
    std::optional<SymmetricKey> load() override;

private:
    std::string service_;
    std::string account_;
    std::shared_ptr<SecretStoring> secrets_;
};

}  // namespace murvel
