#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace murvel::Utf8 {

inline constexpr char32_t replacementCharacter = 0xFFFD;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one (truncated, overlong, surrogate, out of range).
std::size_t sequenceLength(std::string_view s, std::size_t i);

// Decodes the scalar at s[i] (which must start a valid sequence of length n).
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t n);

bool isValid(std::string_view s);

// Replaces every maximal ill-formed subpart by U+FFFD, as WHATWG decoders and
// Rust's from_utf8_lossy do.
std::string sanitize(std::string_view s);

// Appends the longest prefix of `pending` that is complete text to `out` and
// keeps in `pending` only the bytes that may still become a character once
// more bytes arrive. Ill-formed bytes are replaced by U+FFFD.
void drainComplete(std::string& pending, std::string& out);

// Length of an incomplete but so far valid sequence at the end of s (0..3).
std::size_t incompleteTail(std::string_view s);

}  // namespace murvel::Utf8
