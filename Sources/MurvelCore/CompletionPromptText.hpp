#pragma once

// Character-level helpers for the prompt builders, the output cleaner and the
// gates. Texts are UTF-8; a "character" is a user-perceived character (an
// extended grapheme cluster) and its class is that of its first scalar.
// These run on every keystroke and every streamed token, so pure-ASCII text
// never reaches ICU's segmenter.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::PromptText {

// The character boundaries of a text: character i spans bytes
// [offset(i), offset(i + 1)).
class Characters {
public:
    explicit Characters(std::string_view text);

    std::size_t size() const { return bounds_.size() - 1; }
    bool empty() const { return size() == 0; }
    std::string_view text() const { return text_; }
    std::size_t offset(std::size_t index) const { return bounds_[index]; }
    std::string_view operator[](std::size_t index) const {
        return text_.substr(bounds_[index], bounds_[index + 1] - bounds_[index]);
    }
    char32_t firstScalar(std::size_t index) const;
    // Characters [from, to).
    std::string_view slice(std::size_t from, std::size_t to) const {
        return text_.substr(bounds_[from], bounds_[to] - bounds_[from]);
    }
    std::string_view prefix(std::size_t count) const { return slice(0, count); }
    std::string_view suffix(std::size_t count) const { return slice(size() - count, size()); }
    // Index of the character that starts at byte offset, or npos when no
    // character starts there (the offset lies inside a character).
    std::size_t indexAtOffset(std::size_t byteOffset) const;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    std::string_view text_;
    std::vector<std::size_t> bounds_;
};

// Boundary right after the character that starts at a boundary `offset`.
std::size_t nextBoundary(std::string_view text, std::size_t offset);
// Boundary right before the character that ends at a boundary `offset`.
std::size_t previousBoundary(std::string_view text, std::size_t offset);
// Whether a character boundary lies at `offset`.
bool isBoundary(std::string_view text, std::size_t offset);

std::size_t characterCount(std::string_view text);
// The first / last `count` characters (the whole text when it is shorter).
std::string_view firstCharacters(std::string_view text, std::size_t count);
std::string_view lastCharacters(std::string_view text, std::size_t count);

// Decodes the scalar starting at `offset` (U+FFFD for malformed bytes).
char32_t scalarAt(std::string_view text, std::size_t offset);
// The first scalar of the last character (0 for an empty text).
char32_t lastCharacterScalar(std::string_view text);

bool isLineBreak(char32_t scalar);
bool isLetter(char32_t scalar);
bool isNumber(char32_t scalar);
bool isUppercaseScalar(char32_t scalar);
bool isLowercaseScalar(char32_t scalar);
// Letters, numbers, the apostrophe, U+2019, the hyphen-minus and the underscore.
bool isWordCharacter(char32_t scalar);

// Whitespace (White_Space, line breaks included) removed from both ends.
std::string_view trimWhitespace(std::string_view text);
std::string_view trimLeadingWhitespace(std::string_view text);
// Only the given ASCII bytes removed from the ends (blanks, tabs and the like).
std::string_view trimTrailingBytes(std::string_view text, std::string_view bytes);
std::string_view trimLeadingBytes(std::string_view text, std::string_view bytes);

bool isASCII(std::string_view text);
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// Canonical composition; ASCII and already composed texts are returned as is.
bool isNFC(std::string_view text);
std::string toNFC(std::string_view text);

// Character-wise prefix test under canonical equivalence: `prefix` must end
// on a character boundary of `text`.
bool startsWithCharacters(std::string_view text, std::string_view prefix);
// First occurrence of `needle` that starts and ends on character boundaries
// of `text`, as a byte offset; npos when there is none or the needle is empty.
std::size_t findCharacters(std::string_view text, std::string_view needle);
std::size_t findCharacters(std::string_view text, std::string_view needle, std::size_t from);
bool containsCharacters(std::string_view text, std::string_view needle);

// Maximal runs of non-whitespace characters, in order.
std::vector<std::string_view> words(std::string_view text);

// The run of word characters that ends the text (empty when the text ends in
// a non-word character), and the last run of word characters anywhere.
std::string_view trailingWord(std::string_view text);
std::string_view lastWord(std::string_view text);

// Split at line-break characters, dropping empty pieces.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace murvel::PromptText
