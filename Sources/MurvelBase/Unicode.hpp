#pragma once

// The shared Unicode layer: every length, prefix and cut of user text counts
// user-perceived characters (extended grapheme clusters) of UTF-8 text.
// The per-keystroke helpers here work on views and do not allocate in steady
// state; only the functions that return std::string build new text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace murvel::Unicode {

// Walks the grapheme-cluster boundaries of one UTF-8 text. Boundaries are
// byte offsets into the text. Iterators are pooled per thread, so making a
// cursor costs no allocation after the first use on a thread; a cursor must
// not outlive the text it walks and is confined to the thread that made it.
class GraphemeCursor {
public:
    explicit GraphemeCursor(std::string_view text);
    ~GraphemeCursor();
    GraphemeCursor(const GraphemeCursor&) = delete;
    GraphemeCursor& operator=(const GraphemeCursor&) = delete;

    std::string_view text() const { return text_; }

    // The boundary after / before `offset` (which need not be a boundary);
    // std::string_view::npos when there is none.
    std::size_t following(std::size_t offset);
    std::size_t preceding(std::size_t offset);

    // The cluster that starts at the boundary `offset`.
    std::string_view clusterAt(std::size_t offset);
    // The cluster that ends at the boundary `offset`.
    std::string_view clusterBefore(std::size_t offset);

    struct Impl;  // a pooled ICU iterator with its UTF-8 text adapter (opaque)

private:
    std::string_view text_;
    Impl* impl_;
};

// Calls `visit(cluster)` for every grapheme cluster in order; stops early
// when `visit` returns false.
template <class Visit>
void forEachCharacter(std::string_view text, Visit&& visit) {
    if (text.empty()) return;
    GraphemeCursor cursor(text);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = cursor.following(start);
        if (end == std::string_view::npos || end <= start) end = text.size();
        if (!visit(text.substr(start, end - start))) return;
        start = end;
    }
}

// Number of grapheme clusters.
std::size_t characterCount(std::string_view text);

// The first / last `count` characters (the whole text when it has fewer).
std::string_view prefix(std::string_view text, std::size_t count);
std::string_view suffix(std::string_view text, std::size_t count);
// The text without its first `count` characters.
std::string_view dropFirst(std::string_view text, std::size_t count);

// Byte offset of the boundary after `count` characters from the start
// (text.size() when the text is shorter).
std::size_t offsetAfterCharacters(std::string_view text, std::size_t count);

// The first Unicode scalar of a text (U+FFFD for malformed UTF-8, 0 for empty).
char32_t firstScalar(std::string_view text);
// Decodes the scalar at `offset` and advances it; malformed input yields U+FFFD.
char32_t decodeScalar(std::string_view text, std::size_t& offset);
// Appends the UTF-8 form of a scalar.
void appendScalar(std::string& out, char32_t scalar);

// Properties of one scalar.
bool isAlphabetic(char32_t scalar);
bool isNumeric(char32_t scalar);  // any Numeric_Type other than None
bool isWhitespace(char32_t scalar);
bool isUppercase(char32_t scalar);
bool isLowercase(char32_t scalar);

// Properties of a character: those of its first scalar.
inline bool isLetter(std::string_view character) {
    return isAlphabetic(firstScalar(character));
}
inline bool isNumber(std::string_view character) {
    return isNumeric(firstScalar(character));
}
inline bool isWhitespace(std::string_view character) {
    return isWhitespace(firstScalar(character));
}
bool isUppercaseCharacter(std::string_view character);
// U+000A..U+000D, U+0085, U+2028, U+2029 as first scalar (CR LF is one character).
bool isLineBreak(std::string_view character);
inline bool isSpace(std::string_view character) {
    return character == " ";
}

// Trims White_Space scalars (blanks, tabs and line breaks) at both ends.
std::string_view trimmed(std::string_view text);

// Canonical equivalence.
std::string nfc(std::string_view text);
bool isNFC(std::string_view text);
// Two texts are canonically equivalent (equal after NFC).
bool canonicallyEqual(std::string_view a, std::string_view b);

// Locale-independent full case mapping.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// UTF-16 measures, for the platform interfaces that count in UTF-16 units.
std::size_t utf16Length(std::string_view text);
// Byte offset of the UTF-16 offset `units` (clamped to the text; never
// splits a scalar).
std::size_t byteOffsetForUTF16Offset(std::string_view text, std::size_t units);

// Byte offset after the first `scalars` Unicode scalars (text.size() when the
// text has fewer), as the platform interfaces that count in scalars need.
std::size_t byteOffsetForScalarOffset(std::string_view text, std::size_t scalars);

// Whether the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view text);

}  // namespace murvel::Unicode
