/*
 * Translates between the scalar counts in which the caret and anchor are kept and the byte offsets
 * that std::string needs. Both edits turn their scalar bounds into bytes before touching the text,
 * then leave cursor and anchor equal, so no selection survives an edit.
 */
#include "InputMethod/FieldText.hpp"

#include "MurvelBase/Unicode.hpp"

#include <algorithm>

namespace murvel::InputMethod {

std::uint32_t scalarCount(std::string_view s) {
    std::uint32_t n = 0;
    // decodeScalar moves offset past the scalar it reads, so the loop header steps only the count.
    for (std::size_t offset = 0; offset < s.size(); ++n) Unicode::decodeScalar(s, offset);
    return n;
}

std::int64_t utf16Offset(std::string_view s, std::uint32_t scalars) {
    return static_cast<std::int64_t>(Unicode::utf16Length(s.substr(0, Unicode::byteOffsetForScalarOffset(s, scalars))));
}

std::string scalarSlice(std::string_view s, std::uint32_t a, std::uint32_t b) {
    if (a > b) std::swap(a, b);
    const std::size_t from = Unicode::byteOffsetForScalarOffset(s, a), to = Unicode::byteOffsetForScalarOffset(s, b);
    return std::string(s.substr(from, to - from));
}

char32_t scalarAt(std::string_view s, std::uint32_t n) {
    std::size_t offset = Unicode::byteOffsetForScalarOffset(s, n);
    return offset < s.size() ? Unicode::decodeScalar(s, offset) : 0;
}

void FieldText::eraseBeforeCaret(std::uint32_t count) {
    // Capping at the cursor keeps the unsigned subtraction from wrapping: cursor 3 and count 5
    // erase three scalars.
    const std::uint32_t n = std::min(count, cursor);
    const std::size_t from = Unicode::byteOffsetForScalarOffset(text, cursor - n);
    text.erase(from, Unicode::byteOffsetForScalarOffset(text, cursor) - from);
    cursor -= n;
    anchor = cursor;
}

void FieldText::replaceSelection(std::string_view utf8) {
    const std::uint32_t lo = std::min(cursor, anchor), hi = std::max(cursor, anchor);
    const std::size_t from = Unicode::byteOffsetForScalarOffset(text, lo);
    text.replace(from, Unicode::byteOffsetForScalarOffset(text, hi) - from, utf8);
    // With cursor 5, anchor 2 and two scalars put in, both end at 4.
    cursor = anchor = lo + scalarCount(utf8);
}

}  // namespace murvel::InputMethod
