#pragma once

#include "MurvelStore/Bytes.hpp"
#include "MurvelStore/SymmetricKey.hpp"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// AES-256-GCM in the combined form: 12-byte nonce, ciphertext, 16-byte tag.
namespace murvel::AesGcm {

inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;
inline constexpr std::size_t overhead = nonceSize + tagSize;
// OpenSSL takes lengths as int: the largest value one box holds, and that box.
inline constexpr std::size_t maxPlaintextSize = INT_MAX;
inline constexpr std::size_t maxBoxSize = maxPlaintextSize + overhead;

// Seals under a fresh random nonce; throws StoreError::encoding when sealing fails or the
// plaintext is longer than maxPlaintextSize.
Bytes seal(const SymmetricKey& key, std::span<const std::uint8_t> plaintext,
           std::span<const std::uint8_t> associatedData);

// The plaintext, or none when the box is too short, was altered, or was sealed
// under another key or other associated data.
std::optional<Bytes> open(const SymmetricKey& key, std::span<const std::uint8_t> combined,
                          std::span<const std::uint8_t> associatedData);

}  // namespace murvel::AesGcm
