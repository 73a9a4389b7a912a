#pragma once

#include <array>
#include <string>
#include <string_view>

namespace murvel::ByteLevel {

// The GPT-2 byte-to-character table: printable bytes map to themselves, the
// other 68 to consecutive code points from U+0100.
const std::array<char32_t, 256>& byteToChar();

// UTF-8 of byteToChar()[b], ready to append.
const std::array<std::string, 256>& byteToText();

// The byte a character stands for, or -1 when it is not in the table.
int charToByte(char32_t cp);

// Appends the bytes that the byte-level characters of `text` stand for;
// false when one of them is not in the table (`bytes` is then incomplete).
bool unmap(std::string_view text, std::string& bytes);

}  // namespace murvel::ByteLevel
