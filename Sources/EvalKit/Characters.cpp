#include "EvalKit/Characters.hpp"

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace murvel {
namespace {

struct BreakIteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// Opening a break iterator loads rules; one per thread is reused.
UBreakIterator* characterBreaks() {
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status)) throw std::runtime_error("ICU character break iterator unavailable");
        return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(it);
    }();
    return iterator.get();
}

bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

Characters::Characters(std::string text) : text_(std::move(text)) {
    bounds_.reserve(text_.size() + 1);
    bounds_.push_back(0);
    if (text_.empty()) return;
    // ASCII splits per byte except CR LF, which is one character.
    if (isAscii(text_)) {
        for (std::size_t i = 1; i <= text_.size(); ++i) {
            if (i < text_.size() && text_[i - 1] == '\r' && text_[i] == '\n') continue;
            bounds_.push_back(i);
        }
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text_.data(), static_cast<int64_t>(text_.size()), &status);
    UBreakIterator* it = characterBreaks();
    ubrk_setUText(it, ut, &status);
    if (U_FAILURE(status)) {
        utext_close(ut);
        throw std::runtime_error("ICU could not segment a text");
    }
    for (int32_t b = ubrk_next(it); b != UBRK_DONE; b = ubrk_next(it)) {
        bounds_.push_back(static_cast<std::size_t>(b));
    }
    utext_close(ut);
    if (bounds_.back() != text_.size()) bounds_.push_back(text_.size());
}

Characters Characters::normalized(std::string_view text) { return Characters(text::nfc(text)); }

std::string_view Characters::range(std::size_t from, std::size_t to) const {
    const std::size_t n = count();
    if (to > n) to = n;
    if (from > to) from = to;
    return std::string_view(text_).substr(bounds_[from], bounds_[to] - bounds_[from]);
}

bool Characters::startsWith(const Characters& other) const {
    const std::size_t k = other.count();
    if (k > count()) return false;
    return bounds_[k] == other.text_.size() && std::string_view(text_).substr(0, bounds_[k]) == other.text_;
}

namespace text {

std::size_t characterCount(std::string_view value) { return Characters(std::string(value)).count(); }

namespace {

std::u16string toUtf16(std::string_view value) {
    std::u16string out(value.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                         value.data(), static_cast<int32_t>(value.size()), 0xFFFD, nullptr, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return out;
}

std::string toUtf8(const std::u16string& value) {
    std::string out(value.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(value.data()),
                static_cast<int32_t>(value.size()), &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return out;
}

}  // namespace

std::string nfc(std::string_view value) {
    if (isAscii(value)) return std::string(value);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return std::string(value);
    const std::u16string source = toUtf16(value);
    std::u16string out(source.size() * 3 + 16, u'\0');
    const int32_t length =
        unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                         reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
    if (U_FAILURE(status)) return std::string(value);
    out.resize(static_cast<std::size_t>(length));
    return toUtf8(out);
}

std::string lowercased(std::string_view value) {
    if (isAscii(value)) {
        std::string out(value);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    const std::u16string source = toUtf16(value);
    std::u16string out(source.size() * 3 + 16, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                        reinterpret_cast<const UChar*>(source.data()),
                                        static_cast<int32_t>(source.size()), "", &status);
    if (U_FAILURE(status)) return std::string(value);
    out.resize(static_cast<std::size_t>(length));
    return toUtf8(out);
}

char32_t firstScalar(std::string_view character) {
    if (character.empty()) return 0xFFFD;
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), i, static_cast<int32_t>(character.size()), c);
    return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

bool isWhiteSpace(std::string_view character) {
    return !character.empty() && u_isUWhiteSpace(static_cast<UChar32>(firstScalar(character)));
}

bool isLineBreak(std::string_view character) {
    const char32_t c = firstScalar(character);
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(std::string_view character) { return isWhiteSpace(character) && !isLineBreak(character); }

std::string_view trimWhiteSpace(std::string_view value) {
    const Characters chars{std::string(value)};
    std::size_t from = 0;
    std::size_t to = chars.count();
    while (from < to && isWhiteSpace(chars[from])) ++from;
    while (to > from && isWhiteSpace(chars[to - 1])) --to;
    return value.substr(chars.byteOffset(from), chars.byteOffset(to) - chars.byteOffset(from));
}

}  // namespace text
}  // namespace murvel
