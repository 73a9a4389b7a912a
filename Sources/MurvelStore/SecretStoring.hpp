#pragma once

#include "MurvelStore/Bytes.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace murvel {

// Status codes of StoreError::secretStore for the secret store's own refusals (the
// codes libsecret uses for them).
inline constexpr int secretLockedStatus = 2;
inline constexpr int secretMissingStatus = 3;

// A user secret store holding binary secrets named by service and account.
// Failures, a locked store included, throw StoreError::secretStore.
class SecretStoring {
public:
    virtual ~SecretStoring() = default;

    // The secret, or none when no item matches.
    virtual std::optional<Bytes> lookup(const std::string& service, const std::string& account) = 0;
    virtual void add(const std::string& service, const std::string& account, const std::string& label,
                     std::span<const std::uint8_t> secret) = 0;
    // Removes every matching item; no match is no error.
    virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The freedesktop Secret Service of the session, through libsecret. Never falls
// back to anything on disk: without a reachable, unlocked service every call fails.
std::shared_ptr<SecretStoring> secretServiceStore();

}  // namespace murvel
