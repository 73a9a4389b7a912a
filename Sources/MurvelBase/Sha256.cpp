/*
 * Hashes bytes through OpenSSL's EVP interface: memory in one call, a file in 1 MiB chunks so that
 * its size does not drive memory use. Both paths end in the same hex writer, so equal contents
 * give equal strings.
 */
#include "MurvelBase/Sha256.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace murvel {
namespace {

std::string hex(const unsigned char* digest, unsigned int length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t(length) * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first and always two digits: the byte 0x0A becomes "0a".
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0x0f]);
    }
    return out;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return hex(digest, length);
}

std::string sha256HexOfFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const auto failure = [&](int error) {
        return std::filesystem::filesystem_error("read", path, std::error_code(error, std::generic_category()));
    };
    // The stream gives no error code of its own, so errno is used; ENOENT stands in for 0, which
    // would read as success.
    if (!in) throw failure(errno ? errno : ENOENT);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), std::streamsize(chunk.size()));
        // The last read usually falls short and puts the stream in a failed state, yet its gcount
        // bytes still belong in the digest.
        if (in.gcount() > 0) EVP_DigestUpdate(context.get(), chunk.data(), std::size_t(in.gcount()));
    }
    // A normal end of file sets failbit too, so badbit is what tells a read error apart.
    if (in.bad()) throw failure(EIO);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex(digest, length);
}

}  // namespace murvel
