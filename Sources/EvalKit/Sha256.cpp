/*
 * Hashes a byte string in one OpenSSL call and spells the digest as hex text, throwing if the call
 * fails.
 */
#include "EvalKit/Sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace murvel {

std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble goes first and zeros are kept, so byte 0x0a becomes "0a" and the 32-byte
        // digest gives 64 characters.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

}  // namespace murvel
