/*
 * Validates, decodes and repairs UTF-8, including text that arrives in chunks. One probe per
 * position tells whether a sequence is complete, cut short or impossible, and validation, repair
 * and tail detection build on its answer. drainComplete holds back a tail that may still be
 * completed and passes on the rest, repaired if needed. No state is kept here; the caller owns the
 * pending bytes between calls.
 */
#include "Tokenizers/Detail/Utf8.hpp"

#include "MurvelBase/Unicode.hpp"

namespace murvel::Utf8 {

namespace {

// Length of the longest prefix of s[i..] that can start a valid sequence
// (1..3 for a truncated one), or 0 when s[i] cannot start one at all, together
// with whether it is complete.
struct Probe {
    std::size_t length;  // bytes examined that belong to the sequence
    bool complete;
};

Probe probe(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, true};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // Only the second byte has a narrower range: E0 needs A0 or more to exclude overlong
        // forms, and ED at most 9F to exclude surrogates. ED A0 80 therefore stops at length 1.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, false};
    }
    std::size_t k = 1;
    for (; k < need; ++k) {
        if (i + k >= s.size()) return {k, false};
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return {k, false};
    }
    return {need, true};
}

}  // namespace

std::size_t sequenceLength(std::string_view s, std::size_t i) {
    const Probe p = probe(s, i);
    return p.complete ? p.length : 0;
}

char32_t decodeAt(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool isValid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        const Probe p = probe(s, i);
        if (p.complete) {
            out.append(s.substr(i, p.length));
            i += p.length;
        } else {
            Unicode::appendScalar(out, replacementCharacter);
            // A length of 0 must still skip one byte, or the loop would not advance. E2 82 41
            // yields one U+FFFD for its first two bytes, then 'A'.
            i += p.length == 0 ? 1 : p.length;
        }
    }
    return out;
}

std::size_t incompleteTail(std::string_view s) {
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const std::size_t i = s.size() - back;
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
        if (b < 0x80) return 0;
        const Probe p = probe(s, i);
        // The unfinished sequence must reach the end of s: a final E2 82 gives 2, but E0 80 gives
        // 0 because 80 already broke it at length 1.
        return (!p.complete && p.length == back) ? back : 0;
    }
    return 0;
}

void drainComplete(std::string& pending, std::string& out) {
    const std::size_t keep = incompleteTail(pending);
    // This view points into pending, so it must be appended before the erase below.
    const std::string_view ready(pending.data(), pending.size() - keep);
    if (isValid(ready)) {
        out.append(ready);
    } else {
        out.append(sanitize(ready));
    }
    pending.erase(0, pending.size() - keep);
}

}  // namespace murvel::Utf8
