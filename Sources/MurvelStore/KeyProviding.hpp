#pragma once

#include "MurvelStore/SymmetricKey.hpp"

#include <optional>

namespace murvel {

// The source of the store key. Every operation may throw.
class KeyProviding {
public:
    virtual ~KeyProviding() = default;

    // The store key, created on first use.
    virtual SymmetricKey loadOrCreate() = 0;
    // Forgets the key; a missing key is no error.
    virtual void deleteKey() = 0;
    // The key when one exists; never creates one. Reads go through this so that a
    // key source that is briefly unavailable cannot be answered with a new key,
    // which would orphan every existing entry.
    virtual std::optional<SymmetricKey> load() = 0;
};

}  // namespace murvel
