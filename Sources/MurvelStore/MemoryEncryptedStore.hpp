#pragma once

#include "MurvelStore/EncryptedStore.hpp"

#include <map>
#include <mutex>

namespace murvel {

// An EncryptedStore in memory, unencrypted, for tests and previews. Safe to share
// between threads; never throws.
class MemoryEncryptedStore final : public EncryptedStore {
public:
    void write(const Bytes& value, const std::string& key) override;
    std::optional<Bytes> read(const std::string& key) override;
    void deleteEntry(const std::string& key) override;
    void deleteAll() override;

private:
    std::mutex lock_;
    std::map<std::string, Bytes> items_;
};

}  // namespace murvel
