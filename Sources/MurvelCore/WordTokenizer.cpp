/*
 * Finds words in UTF-8 text one grapheme cluster at a time, judging each cluster by its first
 * scalar. trailingWord and lastWord step back from the end through BackwardWalk, which asks ICU
 * only where plain ASCII rules do not settle the boundary. leadingWordChunk steps forward from the
 * start with a grapheme cursor. Results are cut at cluster boundaries, so a letter is not parted
 * from its accent.
 */
#include "MurvelCore/WordTokenizer.hpp"

#include "MurvelBase/Unicode.hpp"

#include <optional>

namespace murvel::WordTokenizer {

namespace {

// Joiners count wherever they stand, so "don't" and "snake_case" stay whole, and a lone "-" is a
// word too.
bool isJoiner(char32_t scalar) {
    return scalar == U'\'' || scalar == U'\u2019' || scalar == U'-' || scalar == U'_';
}

bool isWordScalar(char32_t scalar) {
    if (scalar < 0x80) {
        // ASCII is the common case on every keystroke; answer it without ICU.
        return (scalar >= 'a' && scalar <= 'z') || (scalar >= 'A' && scalar <= 'Z') ||
               (scalar >= '0' && scalar <= '9') || isJoiner(scalar);
    }
    // Joiners are tested again here for the curly apostrophe U+2019, which lies outside ASCII.
    return isJoiner(scalar) || Unicode::isAlphabetic(scalar) || Unicode::isNumeric(scalar);
}

// Walks characters backwards. Plain ASCII between ASCII neighbours is a
// character of its own (CR LF aside), so the common case never starts ICU.
class BackwardWalk {
public:
    explicit BackwardWalk(std::string_view text) : text_(text) {}

    // The start of the character that ends at `end`; npos at the start.
    std::size_t start(std::size_t end) {
        if (end == 0) return std::string_view::npos;
        const auto ascii = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]) < 0x80; };
        // A byte beyond ASCII on either side may belong to the same cluster. With "e" followed by
        // the combining accent U+0301, the accent's bytes send the walk to the cursor, which
        // returns the start of the "e".
        const bool followedByAscii = end == text_.size() || ascii(end);
        const bool precededByAscii = end == 1 || ascii(end - 2);
        const bool crlf = text_[end - 1] == '\n' && end >= 2 && text_[end - 2] == '\r';
        if (ascii(end - 1) && followedByAscii && precededByAscii && !crlf) return end - 1;
        // Built on first need and kept for the rest of the walk.
        if (!cursor_) cursor_.emplace(text_);
        return cursor_->preceding(end);
    }

private:
    std::string_view text_;
    std::optional<Unicode::GraphemeCursor> cursor_;
};

}  // namespace

bool isWordCharacter(std::string_view character) {
    if (character.empty()) return false;
    return isWordScalar(Unicode::firstScalar(character));
}

bool isAttachedPunctuation(std::string_view character) {
    if (character.empty()) return false;
    const char32_t scalar = Unicode::firstScalar(character);
    return !isWordScalar(scalar) && !Unicode::isWhitespace(scalar);
}

std::string_view trailingWord(std::string_view text) {
    if (text.empty()) return {};
    BackwardWalk walk(text);
    std::size_t start = text.size();
    while (start > 0) {
        const std::size_t previous = walk.start(start);
        if (previous == std::string_view::npos) break;
        if (!isWordCharacter(text.substr(previous, start - previous))) break;
        start = previous;
    }
    // "hello wor" gives "wor"; after "hello " the loop stops at once and the view is empty.
    return text.substr(start);
}

std::string_view lastWord(std::string_view text) {
    if (text.empty()) return {};
    BackwardWalk walk(text);
    std::size_t end = text.size();
    // Skip what is not a word character, back to the last word character.
    while (end > 0) {
        const std::size_t previous = walk.start(end);
        if (previous == std::string_view::npos) return {};
        if (isWordCharacter(text.substr(previous, end - previous))) break;
        end = previous;
    }
    if (end == 0) return {};
    // In "say hello!)" the first loop drops ")" and "!", leaving end at 9; this one walks back to
    // 4, giving "hello".
    std::size_t start = end;
    while (start > 0) {
        const std::size_t previous = walk.start(start);
        if (previous == std::string_view::npos) break;
        if (!isWordCharacter(text.substr(previous, start - previous))) break;
        start = previous;
    }
    return text.substr(start, end - start);
}

std::string_view leadingWordChunk(std::string_view text, bool includeTrailingPunctuation) {
    if (text.empty()) return {};
    Unicode::GraphemeCursor cursor(text);
    std::size_t position = 0;
    const auto next = [&](std::size_t at) {
        const std::size_t end = cursor.following(at);
        // The cursor's npos becomes the text's end, so position cannot run past it.
        return end == std::string_view::npos ? text.size() : end;
    };
    const auto passWhile = [&](auto&& predicate) {
        while (position < text.size()) {
            const std::size_t end = next(position);
            if (!predicate(text.substr(position, end - position))) break;
            position = end;
        }
    };

    passWhile(Unicode::isSpace);
    const std::size_t wordStart = position;
    passWhile(isWordCharacter);
    // Punctuation is taken only behind a word. " hello, world" gives " hello, " with the flag and
    // " hello" without it.
    if (includeTrailingPunctuation && position > wordStart) passWhile(isAttachedPunctuation);
    passWhile(Unicode::isSpace);
    // Text that starts with punctuation passes none of the runs above. Taking one character keeps
    // repeated accepts moving: ", world" gives ",".
    if (position == 0) position = next(0);
    return text.substr(0, position);
}

}  // namespace murvel::WordTokenizer
