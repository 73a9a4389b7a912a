#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace murvel {

// A 256-bit AES key. Its bytes are wiped from memory when the value goes away.
class SymmetricKey {
public:
    static constexpr std::size_t size = 32;

    // A fresh key from the system random source; throws std::runtime_error when it fails.
    static SymmetricKey random();
    // None unless exactly `size` bytes are given.
    static std::optional<SymmetricKey> fromBytes(std::span<const std::uint8_t> bytes);

    SymmetricKey(const SymmetricKey&) = default;
    SymmetricKey& operator=(const SymmetricKey&) = default;
    ~SymmetricKey();

    std::span<const std::uint8_t, size> bytes() const { return bytes_; }

    friend bool operator==(const SymmetricKey&, const SymmetricKey&) = default;

private:
    SymmetricKey() = default;
    std::array<std::uint8_t, size> bytes_{};
};

}  // namespace murvel
