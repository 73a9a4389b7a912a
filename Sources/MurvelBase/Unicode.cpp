/*
 * Measures, cuts, classifies and converts UTF-8 text, with byte offsets as the common measure. The
 * functions that count characters walk a GraphemeCursor, which borrows an ICU iterator from a
 * per-thread pool and returns it when destroyed. The functions that count or test scalars decode
 * through decodeStrict, which advances at least one byte even on malformed input, so their loops
 * end. Normalisation and case mapping are left to ICU.
 */
#include "MurvelBase/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <vector>

namespace murvel::Unicode {

// The iterator reads its text through the UText, so the two are kept and reused as a pair.
struct GraphemeCursor::Impl {
    // The initializer marks the struct as valid but not open, which both utext_openUTF8 and
    // utext_close need to find.
    UText utext = UTEXT_INITIALIZER;
    std::unique_ptr<icu::BreakIterator> iterator;

    Impl() {
        UErrorCode status = U_ZERO_ERROR;
        // The root locale keeps the boundaries the same whatever the user's language.
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !iterator) throw std::runtime_error("ICU has no grapheme break rules");
    }
    ~Impl() { utext_close(&utext); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

namespace {

// Iterators are costly to make, so each thread keeps the ones it has used.
// The pool is a stack so that nested cursors on one thread each get their own.
std::vector<std::unique_ptr<GraphemeCursor::Impl>>& pool() {
    // Grows to the deepest nesting of cursors the thread has had, and is freed when the thread
    // ends.
    thread_local std::vector<std::unique_ptr<GraphemeCursor::Impl>> cursors;
    return cursors;
}

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) {
    // Matches bytes of the form 10xxxxxx, which in UTF-8 can only follow a lead byte.
    return (byte & 0xC0) == 0x80;
}

// Strict decoding: overlong forms, surrogates and values above U+10FFFF are
// malformed; a malformed sequence consumes one byte.
char32_t decodeStrict(std::string_view text, std::size_t& offset, bool& malformed) {
    malformed = false;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(offset);
    if (lead < 0x80) {
        ++offset;
        return lead;
    }
    std::size_t length = 0;
    char32_t scalar = 0;
    char32_t minimum = 0;
    // The lead byte gives the length and the top bits; `minimum` is the smallest value that needs
    // this length. For E2 82 AC the scalar grows from 0x2 to 0x82 to 0x20AC.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, scalar = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, scalar = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, scalar = lead & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte on its own, or a byte from F8 up, cannot start a sequence.
        malformed = true;
        ++offset;
        return kReplacement;
    }
    // The text ends inside the sequence. This check also keeps the loop below from reading past
    // the end.
    if (offset + length > text.size()) {
        malformed = true;
        ++offset;
        return kReplacement;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(offset + i);
        if (!isContinuation(next)) {
            malformed = true;
            ++offset;
            return kReplacement;
        }
        scalar = (scalar << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below its minimum of 0x80, so it is rejected as overlong; a caller's
    // loop then sees U+FFFD twice, once for each byte.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        malformed = true;
        ++offset;
        return kReplacement;
    }
    offset += length;
    return scalar;
}

icu::UnicodeString toICU(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// ICU owns the shared instance, so it is handed out by reference and must not be deleted.
const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !normalizer) throw std::runtime_error("ICU has no NFC data");
    return *normalizer;
}

}  // namespace

// Takes an idle iterator from the pool, or makes one, and points it at `text` without copying the
// bytes.
GraphemeCursor::GraphemeCursor(std::string_view text) : text_(text) {
    auto& cursors = pool();
    if (cursors.empty()) {
        impl_ = new Impl();
    } else {
        // Ownership moves to the cursor first; pop_back then destroys an empty slot, not the
        // iterator.
        impl_ = cursors.back().release();
        cursors.pop_back();
    }
    UErrorCode status = U_ZERO_ERROR;
    static const char kEmpty[] = "";
    // An empty view may hold a null pointer, so ICU is given a real address instead.
    const char* data = text.empty() ? kEmpty : text.data();
    // BreakIterator counts in int32_t, so ICU is shown at most INT32_MAX bytes.
    const auto length = static_cast<int64_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    // Reopening the same UText resets it to the new text, so a pooled one needs no close first.
    utext_openUTF8(&impl_->utext, data, length, &status);
    impl_->iterator->setText(&impl_->utext, status);
}

GraphemeCursor::~GraphemeCursor() {
    // The UText still refers to the old text here; the next cursor reopens it before use.
    pool().emplace_back(impl_);
}

// For "e", U+0301, "x" (bytes 65 CC 81 78), both offset 0 and offset 1 give 3, the end of the
// accented letter.
std::size_t GraphemeCursor::following(std::size_t offset) {
    if (offset >= text_.size()) return std::string_view::npos;
    const int32_t boundary = impl_->iterator->following(static_cast<int32_t>(offset));
    return boundary == icu::BreakIterator::DONE ? std::string_view::npos : static_cast<std::size_t>(boundary);
}

std::size_t GraphemeCursor::preceding(std::size_t offset) {
    if (offset == 0) return std::string_view::npos;
    // An offset past the end counts as the end, so the result is the start of the last cluster.
    if (offset > text_.size()) offset = text_.size();
    const int32_t boundary = impl_->iterator->preceding(static_cast<int32_t>(offset));
    return boundary == icu::BreakIterator::DONE ? std::string_view::npos : static_cast<std::size_t>(boundary);
}

// An offset inside a cluster gives only the rest of that cluster.
std::string_view GraphemeCursor::clusterAt(std::size_t offset) {
    const std::size_t end = following(offset);
    if (end == std::string_view::npos) return {};
    return text_.substr(offset, end - offset);
}

// An offset inside a cluster gives only the part of it before the offset.
std::string_view GraphemeCursor::clusterBefore(std::size_t offset) {
    const std::size_t start = preceding(offset);
    if (start == std::string_view::npos) return {};
    return text_.substr(start, offset - start);
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    // Plain ASCII without CR has one cluster per byte; skip ICU for it.
    bool simple = true;
    // CR is excluded because CR LF is one cluster of two bytes: "a\r\nb" has 3 characters, not 4.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') {
            simple = false;
            break;
        }
    }
    if (simple) return text.size();
    forEachCharacter(text, [&](std::string_view) {
        ++count;
        return true;
    });
    return count;
}

std::size_t offsetAfterCharacters(std::string_view text, std::size_t count) {
    if (count == 0 || text.empty()) return 0;
    // Walks from the start, so the cost grows with `count` and not with the length of the text.
    GraphemeCursor cursor(text);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t next = cursor.following(offset);
        if (next == std::string_view::npos) return text.size();
        offset = next;
    }
    return offset;
}

std::string_view prefix(std::string_view text, std::size_t count) {
    return text.substr(0, offsetAfterCharacters(text, count));
}

std::string_view dropFirst(std::string_view text, std::size_t count) {
    // The offset is at most text.size(), so substr cannot throw; a `count` too large gives an
    // empty view.
    return text.substr(offsetAfterCharacters(text, count));
}

std::string_view suffix(std::string_view text, std::size_t count) {
    // The empty result still points at the end of `text`, not at null.
    if (count == 0 || text.empty()) return text.substr(text.size());
    // Walks back from the end, so a short suffix of a long text stays cheap.
    GraphemeCursor cursor(text);
    std::size_t offset = text.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t previous = cursor.preceding(offset);
        if (previous == std::string_view::npos) return text;
        offset = previous;
    }
    return text.substr(offset);
}

char32_t decodeScalar(std::string_view text, std::size_t& offset) {
    // Returns 0 without advancing, and U+0000 decodes to 0 as well, so a loop must test the offset
    // and not the result.
    if (offset >= text.size()) return 0;
    bool malformed = false;
    return decodeStrict(text, offset, malformed);
}

char32_t firstScalar(std::string_view text) {
    std::size_t offset = 0;
    return decodeScalar(text, offset);
}

void appendScalar(std::string& out, char32_t scalar) {
    // Surrogates and values above U+10FFFF have no UTF-8 form; U+FFFD is written for them.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = kReplacement;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        // U+00E9 becomes C3 A9: its top bits, 3, go into the lead byte and its low six, 0x29, into
        // the next.
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

// ASCII answers without ICU: these run per character on the keystroke path.
bool isAlphabetic(char32_t scalar) {
    if (scalar < 0x80) return (scalar >= 'a' && scalar <= 'z') || (scalar >= 'A' && scalar <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC);
}

bool isNumeric(char32_t scalar) {
    if (scalar < 0x80) return scalar >= '0' && scalar <= '9';
    // Takes in more than decimal digits: fractions such as U+00BD and Roman numerals such as
    // U+2167 count too.
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isWhitespace(char32_t scalar) {
    if (scalar < 0x80) return scalar == ' ' || (scalar >= 0x09 && scalar <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

bool isUppercase(char32_t scalar) {
    if (scalar < 0x80) return scalar >= 'A' && scalar <= 'Z';
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_UPPERCASE);
}

bool isLowercase(char32_t scalar) {
    if (scalar < 0x80) return scalar >= 'a' && scalar <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_LOWERCASE);
}

bool isUppercaseCharacter(std::string_view character) {
    return isUppercase(firstScalar(character));
}

bool isLineBreak(std::string_view character) {
    const char32_t scalar = firstScalar(character);
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

// Works inwards from both ends and returns a view into `text`; text of blanks alone gives an empty
// view.
std::string_view trimmed(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!isWhitespace(decodeScalar(text, next))) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Steps back over continuation bytes to where the last scalar should begin, but not before
        // `start`.
        std::size_t scalarStart = end - 1;
        while (scalarStart > start && isContinuation(static_cast<unsigned char>(text[scalarStart]))) --scalarStart;
        std::size_t probe = scalarStart;
        const char32_t scalar = decodeScalar(text, probe);
        // The scalar must end exactly at `end`. In "a", blank, stray 0x80, the step back lands on
        // the blank, which ends one byte early; without this test the stray byte would be trimmed
        // along with it.
        if (probe != end || !isWhitespace(scalar)) break;
        end = scalarStart;
    }
    return text.substr(start, end - start);
}

std::string nfc(std::string_view text) {
    const icu::Normalizer2& normalizer = nfcNormalizer();
    UErrorCode status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    normalizer.normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                             status);
    // On an ICU failure the text comes back unchanged, so the result is then not sure to be NFC.
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

bool isNFC(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const bool normalized =
        nfcNormalizer().isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
    // An ICU failure counts as not normalised.
    return U_SUCCESS(status) && normalized;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Equal bytes need no normalising, which spares building two strings.
    if (a == b) return true;
    return nfc(a) == nfc(b);
}

// Maps the text as a whole, since a letter's form can depend on its neighbours, as with the Greek
// final sigma. The root locale maps "I" to "i" even for a Turkish user.
std::string lowercased(std::string_view text) {
    std::string out;
    toICU(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// The result can have more letters than the input: "ß" becomes "SS", so offsets into one do not
// fit the other.
std::string uppercased(std::string_view text) {
    std::string out;
    toICU(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// Scalars from U+10000 up take a surrogate pair, hence 2 units; a malformed byte counts as the one
// unit of U+FFFD.
std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    std::size_t offset = 0;
    while (offset < text.size()) units += decodeScalar(text, offset) >= 0x10000 ? 2 : 1;
    return units;
}

std::size_t byteOffsetForUTF16Offset(std::string_view text, std::size_t units) {
    std::size_t offset = 0;
    std::size_t counted = 0;
    while (offset < text.size()) {
        std::size_t next = offset;
        const std::size_t width = decodeScalar(text, next) >= 0x10000 ? 2 : 1;
        // Stops before a pair that `units` would split: in "a", U+1F600, "b", 2 units give byte 1
        // and 3 units give byte 5.
        if (counted + width > units) break;
        counted += width;
        offset = next;
    }
    return offset;
}

std::size_t byteOffsetForScalarOffset(std::string_view text, std::size_t scalars) {
    std::size_t offset = 0;
    // A malformed byte counts as one scalar, as it does in the UTF-16 measures.
    for (std::size_t n = 0; n < scalars && offset < text.size(); ++n) decodeScalar(text, offset);
    return offset;
}

bool isValidUTF8(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        bool malformed = false;
        decodeStrict(text, offset, malformed);
        // Tests the flag, not the scalar, because well-formed text may itself contain U+FFFD.
        if (malformed) return false;
    }
    return true;
}

}  // namespace murvel::Unicode
