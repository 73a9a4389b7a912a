/*
 * Builds the byte-to-character table of the byte-level alphabet and derives the other two tables
 * from it, the UTF-8 texts and the inverse that unmap() uses to turn text back into bytes. Each
 * table is a function-local static, so it is built on first use, without an ordering problem
 * between files, and is only read afterwards.
 */
#include "Tokenizers/Detail/ByteLevel.hpp"

#include "MurvelBase/Unicode.hpp"

#include "Tokenizers/Detail/Utf8.hpp"

namespace murvel::ByteLevel {

const std::array<char32_t, 256>& byteToChar() {
    static const std::array<char32_t, 256> table = [] {
        std::array<char32_t, 256> t{};
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool keeps = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            // Bytes 0 to 32 take U+0100 to U+0120, so a space becomes U+0120; 127 follows with
            // U+0121, and 173, the last one, gets U+0143.
            t[static_cast<std::size_t>(b)] = keeps ? static_cast<char32_t>(b) : next++;
        }
        return t;
    }();
    return table;
}

const std::array<std::string, 256>& byteToText() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> t;
        for (std::size_t b = 0; b < 256; ++b) Unicode::appendScalar(t[b], byteToChar()[b]);
        return t;
    }();
    return table;
}

int charToByte(char32_t cp) {
    // The size is one more than U+0143, the highest character in the table.
    static const std::array<short, 0x144> inverse = [] {
        std::array<short, 0x144> t{};
        t.fill(-1);
        for (int b = 0; b < 256; ++b) t[byteToChar()[static_cast<std::size_t>(b)]] = static_cast<short>(b);
        return t;
    }();
    return cp < inverse.size() ? inverse[cp] : -1;
}

bool unmap(std::string_view text, std::string& bytes) {
    std::size_t k = 0;
    while (k < text.size()) {
        std::size_t n = Utf8::sequenceLength(text, k);
        if (n == 0) return false;
        const int byte = charToByte(Utf8::decodeAt(text, k, n));
        if (byte < 0) return false;
        bytes.push_back(static_cast<char>(byte));
        k += n;
    }
    return true;
}

}  // namespace murvel::ByteLevel
