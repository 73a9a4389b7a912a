#pragma once

#include "MurvelStore/Bytes.hpp"

#include <optional>
#include <string>

namespace murvel {

// A key-to-bytes store. Every operation may throw.
class EncryptedStore {
public:
    virtual ~EncryptedStore() = default;

    // Stores the value under the key, replacing any earlier one.
    virtual void write(const Bytes& value, const std::string& key) = 0;
    // The value, or none when the key has no entry.
    virtual std::optional<Bytes> read(const std::string& key) = 0;
    // Removes the key's entry; a missing entry is no error.
    virtual void deleteEntry(const std::string& key) = 0;
    // Removes every entry.
    virtual void deleteAll() = 0;
};

}  // namespace murvel
