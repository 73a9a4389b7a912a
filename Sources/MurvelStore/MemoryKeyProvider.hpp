#pragma once

#include "MurvelStore/KeyProviding.hpp"

#include <mutex>
#include <optional>

namespace murvel {

// A key source in memory: holds the given key, or makes a random one on first use.
// Safe to share between threads.
class MemoryKeyProvider final : public KeyProviding {
public:
    explicit MemoryKeyProvider(std::optional<SymmetricKey> key = std::nullopt);

    SymmetricKey loadOrCreate() override;
    void deleteKey() override;
    std::optional<SymmetricKey> load() override;

private:
    std::mutex lock_;
    std::optional<SymmetricKey> key_;
};

}  // namespace murvel
