#pragma once

// A field's text as IBus clients report it: UTF-8 with the caret and the
// selection's anchor counted in Unicode scalars.

#include <cstdint>
#include <string>
#include <string_view>

namespace murvel::InputMethod {

std::uint32_t scalarCount(std::string_view utf8);
// Scalar offset → UTF-16 offset in UTF-8 text (clamped to the end).
std::int64_t utf16Offset(std::string_view utf8, std::uint32_t scalars);
// The UTF-8 between two scalar offsets, in either order.
std::string scalarSlice(std::string_view utf8, std::uint32_t a, std::uint32_t b);
// Scalar `n` of the text, 0 past its end.
char32_t scalarAt(std::string_view utf8, std::uint32_t n);

struct FieldText {
    std::string text;
    std::uint32_t cursor = 0, anchor = 0;

    bool operator==(const FieldText&) const = default;
    bool hasSelection() const { return cursor != anchor; }
    std::string beforeCaret() const { return scalarSlice(text, 0, cursor); }
    // Deletes up to `count` scalars before the caret (a selection collapses to the caret).
    void eraseBeforeCaret(std::uint32_t count);
    // Puts `utf8` in place of the selection, the caret after it.
    void replaceSelection(std::string_view utf8);
};

}  // namespace murvel::InputMethod
