/*
 * Segments a string once into user-perceived characters, then answers later counts, slices and
 * offset lookups from the table of byte boundaries.
 */
#include "EvalKit/Characters.hpp"

#include "MurvelBase/Unicode.hpp"

#include <algorithm>

namespace murvel {

Characters::Characters(std::string text) : text_(std::move(text)) {
    // Each character takes at least one byte, so this reserve suffices; composed "né" yields the
    // bounds 0, 1, 3.
    bounds_.reserve(text_.size() + 1);
    bounds_.push_back(0);
    std::size_t end = 0;
    Unicode::forEachCharacter(text_, [&](std::string_view character) {
        end += character.size();
        bounds_.push_back(end);
        return true;
    });
}

Characters Characters::normalized(std::string_view text) {
    return Characters(Unicode::nfc(text));
}

std::string_view Characters::range(std::size_t from, std::size_t to) const {
    const std::size_t n = count();
    // Clamping the end first turns range(5, 9) on three characters into 3 to 3, an empty view.
    if (to > n) to = n;
    if (from > to) from = to;
    return std::string_view(text_).substr(bounds_[from], bounds_[to] - bounds_[from]);
}

std::vector<std::string_view> Characters::views() const {
    std::vector<std::string_view> out;
    out.reserve(count());
    for (std::size_t i = 0; i < count(); ++i) out.push_back((*this)[i]);
    return out;
}

std::size_t Characters::charactersBefore(std::size_t byteOffset) const {
    // With bounds 0, 1, 3, offset 2 finds the 3 at index 2 and gives 1.
    return static_cast<std::size_t>(std::upper_bound(bounds_.begin(), bounds_.end(), byteOffset) - bounds_.begin()) - 1;
}

namespace text {

bool isBlank(std::string_view character) {
    return Unicode::isWhitespace(character) && !Unicode::isLineBreak(character);
}

}  // namespace text
}  // namespace murvel
