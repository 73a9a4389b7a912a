/*
 * Encrypts and authenticates byte strings with AES-256-GCM through OpenSSL. seal lays out nonce,
 * ciphertext and tag in one buffer, and open finds them again at the same offsets. The associated
 * data is covered by the tag but not stored in the box, so open needs the same bytes that seal was
 * given. seal throws on failure, while open returns none.
 */
#include "MurvelStore/AesGcm.hpp"

#include "MurvelStore/StoreError.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace murvel::AesGcm {
namespace {

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// Guards the casts to int below; a larger size would not survive them.
bool fitsInt(std::size_t n) {
    return n <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

Bytes seal(const SymmetricKey& key, std::span<const std::uint8_t> plaintext,
           std::span<const std::uint8_t> associatedData) {
    if (plaintext.size() > maxPlaintextSize || !fitsInt(associatedData.size())) throw StoreError::encoding();
    // Five bytes of plaintext make a box of 33: nonce at 0 to 11, ciphertext at 12 to 16, tag at
    // 17 to 32.
    Bytes box(overhead + plaintext.size());
    std::uint8_t* nonce = box.data();
    std::uint8_t* ciphertext = nonce + nonceSize;
    std::uint8_t* tag = ciphertext + plaintext.size();
    // GCM loses both secrecy and authenticity when a nonce repeats under one key, so a failed draw
    // must stop the sealing.
    if (RAND_bytes(nonce, static_cast<int>(nonceSize)) != 1) throw StoreError::encoding();

    Context context(EVP_CIPHER_CTX_new());
    int length = 0;
    // The order is fixed: key and nonce, associated data (null output), plaintext, final, and only
    // then the tag, which does not exist earlier. The first failure skips the rest.
    bool ok =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, associatedData.data(),
                          static_cast<int>(associatedData.size())) == 1 &&
        EVP_EncryptUpdate(context.get(), ciphertext, &length, plaintext.data(), static_cast<int>(plaintext.size())) ==
            1 &&
        EVP_EncryptFinal_ex(context.get(), ciphertext + length, &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), tag) == 1;
    if (!ok) {
        OPENSSL_cleanse(box.data(), box.size());
        throw StoreError::encoding();
    }
    return box;
}

std::optional<Bytes> open(const SymmetricKey& key, std::span<const std::uint8_t> combined,
                          std::span<const std::uint8_t> associatedData) {
    // Every box that seal makes opens: the limit is on the ciphertext, not on the whole box.
    if (combined.size() < overhead || combined.size() > maxBoxSize || !fitsInt(associatedData.size())) {
        return std::nullopt;
    }
    const std::uint8_t* nonce = combined.data();
    const std::uint8_t* ciphertext = nonce + nonceSize;
    // Cannot wrap, because boxes shorter than the overhead were refused above.
    const std::size_t ciphertextSize = combined.size() - overhead;
    // OpenSSL takes the expected tag through a non-const pointer but does not write it.
    auto* tag = const_cast<std::uint8_t*>(ciphertext + ciphertextSize);

    Bytes plaintext(ciphertextSize);
    Context context(EVP_CIPHER_CTX_new());
    int length = 0;
    // DecryptUpdate fills plaintext before anything is verified. The expected tag must be set
    // before DecryptFinal, which compares it; only its success makes the bytes fit to return.
    bool ok =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, associatedData.data(),
                          static_cast<int>(associatedData.size())) == 1 &&
        EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext, static_cast<int>(ciphertextSize)) ==
            1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag) == 1 &&
        EVP_DecryptFinal_ex(context.get(), plaintext.data() + length, &length) == 1;
    if (!ok) {
        // Nothing of an unauthenticated plaintext leaves this function.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::nullopt;
    }
    return plaintext;
}

}  // namespace murvel::AesGcm
