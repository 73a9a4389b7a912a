/*
 * Makes 32-byte keys and wipes them. Both factories start from a zeroed key and return it only
 * once it is filled completely, so a failure never yields a partial key.
 */
#include "MurvelStore/SymmetricKey.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace murvel {

SymmetricKey SymmetricKey::random() {
    SymmetricKey key;
    if (RAND_bytes(key.bytes_.data(), static_cast<int>(key.bytes_.size())) != 1) {
        throw std::runtime_error("The system random source failed to make a key.");
    }
    return key;
}

std::optional<SymmetricKey> SymmetricKey::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != size) return std::nullopt;
    SymmetricKey key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    return key;
}

// Runs for every copy of a key. A plain memset could be dropped by the compiler, as the memory is
// not read again; OPENSSL_cleanse is not.
SymmetricKey::~SymmetricKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

}  // namespace murvel
