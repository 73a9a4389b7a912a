#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

// A text as a list of user-perceived characters (extended grapheme clusters),
// kept as byte boundaries into one string so that prefixes and windows are
// views rather than copies. The evaluation counts and cuts every text this way.
class Characters {
public:
    Characters() : bounds_{0} {}
    explicit Characters(std::string text);

    // The same text in canonical composition, so that canonically equivalent
    // texts compare equal byte for byte.
    static Characters normalized(std::string_view text);

    std::size_t count() const { return bounds_.size() - 1; }
    bool empty() const { return count() == 0; }
    const std::string& text() const { return text_; }

    std::string_view operator[](std::size_t i) const {
        return std::string_view(text_).substr(bounds_[i], bounds_[i + 1] - bounds_[i]);
    }
    // Characters from ..< to, clamped to the text.
    std::string_view range(std::size_t from, std::size_t to) const;
    std::string_view prefix(std::size_t k) const { return range(0, k); }
    std::string_view suffixFrom(std::size_t k) const { return range(k, count()); }
    std::size_t byteOffset(std::size_t k) const { return bounds_[k < count() ? k : count()]; }

    // Whether the first other.count() characters equal those of other.
    bool startsWith(const Characters& other) const;

private:
    std::string text_;
    std::vector<std::size_t> bounds_;
};

namespace text {

std::size_t characterCount(std::string_view text);
std::string nfc(std::string_view text);
// Full Unicode lower-casing without a locale.
std::string lowercased(std::string_view text);
// First scalar of a character; U+FFFD for an empty or malformed one.
char32_t firstScalar(std::string_view character);
bool isWhiteSpace(std::string_view character);
bool isBlank(std::string_view character);  // space or tab class, no line breaks
bool isLineBreak(std::string_view character);
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace text
}  // namespace murvel
