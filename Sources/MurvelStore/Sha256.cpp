/*
 * Hashes the text with OpenSSL in a single call and spells the digest as hexadecimal, two digits a
 * byte, so 32 bytes give 64 digits.
 */
#include "MurvelStore/Sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace murvel::Sha256 {

std::string hexDigest(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable.");
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    // The high four bits come first: 0xa7 gives digits[10] and then digits[7], "a7".
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace murvel::Sha256
