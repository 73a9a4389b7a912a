#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

// A text as a list of user-perceived characters, kept as grapheme boundaries
// into one string so that prefixes and windows are views rather than copies.
// The evaluation counts and cuts every text this way.
class Characters {
public:
    Characters() : bounds_{0} {}
    explicit Characters(std::string text);

    // The same text in canonical composition, so that canonically equivalent
    // texts compare equal character by character.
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
    // One view per character, valid while this object lives unmoved.
    std::vector<std::string_view> views() const;
    // The number of characters that end at or before the byte offset.
    std::size_t charactersBefore(std::size_t byteOffset) const;

private:
    std::string text_;
    std::vector<std::size_t> bounds_;
};

namespace text {

// A space or tab class character: white space that is no line break.
bool isBlank(std::string_view character);

}  // namespace text
}  // namespace murvel
