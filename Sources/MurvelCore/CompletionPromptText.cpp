/*
 * Steps through UTF-8 text by user-perceived characters, with all offsets in bytes. The functions
 * nextBoundary and previousBoundary settle ASCII neighbours themselves and ask ICU about the rest;
 * the trimming, counting and splitting loops combine them with scalarAt to classify each character
 * by its first scalar. The break iterator and the case map are kept per thread, because using the
 * iterator changes its state. When ICU cannot be opened, boundaries fall back to single scalars,
 * and case mapping and composition return the text unchanged. Returned views share the caller's
 * bytes.
 */
#include "MurvelCore/CompletionPromptText.hpp"

#include "MurvelBase/Unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace murvel::PromptText {
namespace {

// One character break iterator per thread. It is pointed at the text on every
// call: a cached pointer could outlive the text it was set on.
class Segmenter {
public:
    // A failed open leaves a null iterator, which point reports as false so that callers take
    // their scalar fallback.
    Segmenter() {
        UErrorCode status = U_ZERO_ERROR;
        iterator_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status)) iterator_ = nullptr;
    }
    ~Segmenter() {
        if (iterator_) ubrk_close(iterator_);
        utext_close(&utext_);
    }
    // A copy would close the same iterator twice.
    Segmenter(const Segmenter&) = delete;
    Segmenter& operator=(const Segmenter&) = delete;

    // Because the iterator reads UTF-8 through a UText, its positions are byte offsets and need no
    // conversion. The text must stay alive until the caller has finished its queries, and any
    // further call to point on this thread replaces it.
    bool point(std::string_view text) {
        if (!iterator_) return false;
        UErrorCode status = U_ZERO_ERROR;
        utext_openUTF8(&utext_, text.data(), static_cast<int64_t>(text.size()), &status);
        ubrk_setUText(iterator_, &utext_, &status);
        return U_SUCCESS(status);
    }
    UBreakIterator* get() { return iterator_; }

private:
    UBreakIterator* iterator_ = nullptr;
    UText utext_ = UTEXT_INITIALIZER;
};

Segmenter& segmenter() {
    thread_local Segmenter instance;
    return instance;
}

bool isAsciiByte(char c) {
    return static_cast<unsigned char>(c) < 0x80;
}
bool isControlByte(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// Scalar-by-scalar step used when ICU cannot be reached: never leaves a
// scalar split in two.
std::size_t nextScalar(std::string_view text, std::size_t offset) {
    // U8_NEXT moves on by at least one byte even on malformed input, so loops built on this step
    // end.
    int32_t i = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    (void)c;
    return static_cast<std::size_t>(i);
}

std::size_t icuFollowing(std::string_view text, std::size_t offset) {
    Segmenter& seg = segmenter();
    if (!seg.point(text)) return nextScalar(text, offset);
    int32_t next = ubrk_following(seg.get(), static_cast<int32_t>(offset));
    // Going to the end when ICU has no later boundary guarantees progress; returning the same
    // offset would make the callers' loops spin.
    if (next == UBRK_DONE || static_cast<std::size_t>(next) <= offset) return text.size();
    return static_cast<std::size_t>(next);
}

std::size_t icuPreceding(std::string_view text, std::size_t offset) {
    Segmenter& seg = segmenter();
    if (!seg.point(text)) {
        // Needs offset > 0. Bytes of the form 10xxxxxx continue a scalar, so the walk goes back to
        // its lead byte: from offset 2 in the two bytes of U+00E9 it reaches 0.
        std::size_t i = offset - 1;
        while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
        return i;
    }
    int32_t previous = ubrk_preceding(seg.get(), static_cast<int32_t>(offset));
    if (previous == UBRK_DONE || static_cast<std::size_t>(previous) >= offset) return 0;
    return static_cast<std::size_t>(previous);
}

UCaseMap* caseMap() {
    thread_local struct Holder {
        UCaseMap* map = nullptr;
        Holder() {
            UErrorCode status = U_ZERO_ERROR;
            // The empty locale is ICU's root locale, so the user's language does not alter the
            // mapping of letters such as i.
            map = ucasemap_open("", 0, &status);
            if (U_FAILURE(status)) map = nullptr;
        }
        ~Holder() {
            if (map) ucasemap_close(map);
        }
    } holder;
    return holder.map;
}

template <typename Convert>
std::string mapCase(std::string_view text, Convert convert) {
    UCaseMap* map = caseMap();
    if (!map) return std::string(text);
    // Mapping can lengthen the text. Ten U+0130 take 20 bytes and get a 28-byte buffer, but lower
    // to 30 bytes; ICU then reports the needed length and the second attempt uses 31. Any other
    // failure returns the text unchanged.
    std::string out(text.size() + 8, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = convert(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                 static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::string(text);
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::string(text);
}

const icu::Normalizer2* nfc() {
    // Looked up once; ICU owns the instance, so it must not be deleted.
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
        return U_FAILURE(status) ? nullptr : n;
    }();
    return instance;
}

}  // namespace

std::size_t nextBoundary(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return text.size();
    char b = text[offset];
    if (isAsciiByte(b)) {
        // CR LF is one character, so a line break in that form is stepped over as a whole.
        if (b == '\r' && offset + 1 < text.size() && text[offset + 1] == '\n') return offset + 2;
        // A control character ends its cluster; two ASCII characters never join.
        if (isControlByte(b) || offset + 1 == text.size() || isAsciiByte(text[offset + 1])) return offset + 1;
    }
    // A non-ASCII neighbour may be a combining mark: "e" followed by U+0301 is one character of
    // three bytes.
    return icuFollowing(text, offset);
}

std::size_t previousBoundary(std::string_view text, std::size_t offset) {
    if (offset == 0) return 0;
    if (offset > text.size()) offset = text.size();
    char b = text[offset - 1];
    if (isAsciiByte(b)) {
        if (b == '\n' && offset >= 2 && text[offset - 2] == '\r') return offset - 2;
        // The test for offset 1 must come before text[offset - 2] is read. After a non-ASCII byte
        // ICU decides, because some characters, such as U+0600, join the one that follows them.
        if (offset == 1 || isControlByte(b) || isAsciiByte(text[offset - 2])) return offset - 1;
    }
    return icuPreceding(text, offset);
}

bool isBoundary(std::string_view text, std::size_t offset) {
    // Both ends of the text are boundaries, also for an empty text; an offset past the end is not.
    if (offset == 0 || offset >= text.size()) return offset <= text.size();
    char before = text[offset - 1];
    char at = text[offset];
    if ((static_cast<unsigned char>(at) & 0xC0) == 0x80) return false;
    if (isAsciiByte(before) && isAsciiByte(at)) return !(before == '\r' && at == '\n');
    if (isControlByte(at) && at != '\n') return true;
    Segmenter& seg = segmenter();
    // Without ICU each scalar counts as a character, in line with the fallback of the stepping
    // functions.
    if (!seg.point(text)) return true;
    return ubrk_isBoundary(seg.get(), static_cast<int32_t>(offset)) != 0;
}

// The bounds start with 0 and end with the text's size, one entry more than there are characters,
// so an empty text has size 0. Only a view is kept: the text must outlive this object.
Characters::Characters(std::string_view text) : text_(text) {
    bounds_.reserve(text.size() + 1);
    bounds_.push_back(0);
    if (isASCII(text)) {
        for (std::size_t i = 0; i < text.size();) {
            i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            bounds_.push_back(i);
        }
        return;
    }
    Segmenter& seg = segmenter();
    if (!seg.point(text)) {
        for (std::size_t i = 0; i < text.size();) bounds_.push_back(i = nextScalar(text, i));
        return;
    }
    // The iterator is pointed once and then advanced, instead of being set up again for each
    // character. Nothing in this loop may call another boundary function, which would re-point the
    // shared iterator.
    for (int32_t next = ubrk_following(seg.get(), 0); next != UBRK_DONE; next = ubrk_next(seg.get()))
        bounds_.push_back(static_cast<std::size_t>(next));
    if (bounds_.back() != text.size()) bounds_.push_back(text.size());
}

// An index equal to size() is allowed and yields 0.
char32_t Characters::firstScalar(std::size_t index) const {
    return scalarAt(text_, bounds_[index]);
}

// The bounds are sorted, so a binary search is enough. For "e", U+0301, "x" they are 0, 3, 4:
// offset 3 gives 1, offset 1 gives npos, and the end offset 4 gives size().
std::size_t Characters::indexAtOffset(std::size_t byteOffset) const {
    auto it = std::lower_bound(bounds_.begin(), bounds_.end(), byteOffset);
    if (it == bounds_.end() || *it != byteOffset) return npos;
    return static_cast<std::size_t>(it - bounds_.begin());
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i = nextBoundary(text, i)) ++count;
    return count;
}

std::string_view firstCharacters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t n = 0; n < count && end < text.size(); ++n) end = nextBoundary(text, end);
    return text.substr(0, end);
}

// Walks back from the end, so at most count characters are visited however long the text is.
std::string_view lastCharacters(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t n = 0; n < count && start > 0; ++n) start = previousBoundary(text, start);
    return text.substr(start);
}

char32_t scalarAt(std::string_view text, std::size_t offset) {
    // Zero also stands for a real NUL character, so callers that must tell the two apart have to
    // check the offset.
    if (offset >= text.size()) return 0;
    auto b = static_cast<unsigned char>(text[offset]);
    if (b < 0x80) return b;
    int32_t i = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// For a text ending in "e" and U+0301 this is the letter, not the mark.
char32_t lastCharacterScalar(std::string_view text) {
    if (text.empty()) return 0;
    return scalarAt(text, previousBoundary(text, text.size()));
}

// Covers line feed, vertical tab, form feed, carriage return, next line, and the line and
// paragraph separators.
bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isLetter(char32_t c) {
    return Unicode::isAlphabetic(c);
}

bool isNumber(char32_t c) {
    return Unicode::isNumeric(c);
}

bool isUppercaseScalar(char32_t c) {
    return Unicode::isUppercase(c);
}

bool isLowercaseScalar(char32_t c) {
    return Unicode::isLowercase(c);
}

// The hyphen and apostrophes keep "well-known" and "it's" whole wherever words are cut or
// compared.
bool isWordCharacter(char32_t c) {
    return c == U'\'' || c == U'\u2019' || c == U'-' || c == U'_' || isLetter(c) || isNumber(c);
}

std::string_view trimLeadingWhitespace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && Unicode::isWhitespace(scalarAt(text, start))) start = nextBoundary(text, start);
    return text.substr(start);
}

// A blank carrying a combining mark is whitespace by its first scalar and is removed with its
// mark, unlike in trimLeadingBytes.
std::string_view trimWhitespace(std::string_view text) {
    text = trimLeadingWhitespace(text);
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t previous = previousBoundary(text, end);
        if (!Unicode::isWhitespace(scalarAt(text, previous))) break;
        end = previous;
    }
    return text.substr(0, end);
}

// The set must hold ASCII only: single bytes of a longer scalar would match on their own and could
// split it.
std::string_view trimTrailingBytes(std::string_view text, std::string_view bytes) {
    // Only ASCII bytes are ever trimmed, and a trailing ASCII byte is a whole
    // character unless a combining mark follows it, which would not be trailing.
    std::size_t end = text.size();
    while (end > 0 && bytes.find(text[end - 1]) != std::string_view::npos) --end;
    return text.substr(0, end);
}

std::string_view trimLeadingBytes(std::string_view text, std::string_view bytes) {
    std::size_t start = 0;
    while (start < text.size() && bytes.find(text[start]) != std::string_view::npos) {
        std::size_t next = nextBoundary(text, start);
        if (next != start + 1) break;  // the byte carries a combining mark: not a bare blank
        start = next;
    }
    return text.substr(start);
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return isAsciiByte(c); });
}

// The result can differ from the input in byte length, so offsets found in it do not apply to the
// original.
std::string toLower(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return mapCase(text, ucasemap_utf8ToLower);
}

// Even the character count can change: "straße" has 6 characters and becomes "STRASSE" with 7.
std::string toUpper(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    return mapCase(text, ucasemap_utf8ToUpper);
}

bool isNFC(std::string_view text) {
    if (isASCII(text)) return true;
    const icu::Normalizer2* n = nfc();
    // Answering true without a normalizer makes toNFC return early, before it uses the pointer.
    if (!n) return true;
    UErrorCode status = U_ZERO_ERROR;
    bool normalized = n->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
    return U_FAILURE(status) || normalized;
}

std::string toNFC(std::string_view text) {
    if (isNFC(text)) return std::string(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // The pointer from nfc() is not null here, because isNFC has already returned true in that
    // case.
    nfc()->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
    return U_FAILURE(status) ? std::string(text) : out;
}

bool startsWithCharacters(std::string_view text, std::string_view prefix) {
    if (prefix.empty()) return true;
    // Matching bytes are not enough: "cafe" is no prefix of "cafe" followed by U+0301, where the
    // mark belongs to the last letter.
    if (text.substr(0, prefix.size()) == prefix) return isBoundary(text, prefix.size());
    // Two composed texts are equivalent only if their bytes agree, so composing them again could
    // not help.
    if (isNFC(text) && isNFC(prefix)) return false;
    // Lengths in the composed copies do not fit the original text. That is why only a yes or no
    // comes back and dropEcho counts characters for its cut.
    std::string composedText = toNFC(text);
    std::string composedPrefix = toNFC(prefix);
    std::string_view t = composedText;
    return t.substr(0, composedPrefix.size()) == composedPrefix && isBoundary(t, composedPrefix.size());
}

std::size_t findCharacters(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.empty()) return std::string_view::npos;
    // After a hit that splits a character the search resumes one byte further on, so overlapping
    // candidates are not skipped.
    for (std::size_t at = text.find(needle, from); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        if (isBoundary(text, at) && isBoundary(text, at + needle.size())) return at;
    }
    if (!isNFC(needle)) {
        std::string composed = toNFC(needle);
        // Only the needle is composed, which keeps the returned offset valid for the text. The
        // retry happens at most once, since a composed needle passes isNFC; the comparison also
        // stops it when composing failed and gave the needle back.
        if (composed != needle) return findCharacters(text, composed, from);
    }
    return std::string_view::npos;
}

std::size_t findCharacters(std::string_view text, std::string_view needle) {
    return findCharacters(text, needle, 0);
}

// An empty needle is never contained, whereas startsWithCharacters accepts an empty prefix.
bool containsCharacters(std::string_view text, std::string_view needle) {
    return findCharacters(text, needle) != std::string_view::npos;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    // Here npos means that no word is open; otherwise it is the byte where the current word began.
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = nextBoundary(text, i);
        bool space = Unicode::isWhitespace(scalarAt(text, i));
        if (space && start != std::string_view::npos) {
            out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i = next;
    }
    // A word that runs to the end has no whitespace after it to close it.
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

std::string_view trailingWord(std::string_view text) {
    std::size_t start = text.size();
    while (start > 0) {
        std::size_t previous = previousBoundary(text, start);
        if (!isWordCharacter(scalarAt(text, previous))) break;
        start = previous;
    }
    return text.substr(start);
}

// Skips the non-word characters at the end first, so "done. " gives "done" where trailingWord
// gives an empty view.
std::string_view lastWord(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t previous = previousBoundary(text, end);
        if (isWordCharacter(scalarAt(text, previous))) break;
        end = previous;
    }
    return trailingWord(text.substr(0, end));
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = nextBoundary(text, i);
        if (isLineBreak(scalarAt(text, i))) {
            // Consecutive breaks leave i equal to start, so "a\n\nb" gives just "a" and "b".
            if (i > start) out.push_back(text.substr(start, i - start));
            start = next;
        }
        i = next;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

}  // namespace murvel::PromptText
