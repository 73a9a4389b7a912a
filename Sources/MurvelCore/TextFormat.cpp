/*
 * Pads text by its character count instead of its bytes, so accented words line up, and prints
 * numbers through std::to_chars, which ignores the locale.
 */
#include "MurvelCore/TextFormat.hpp"

#include "MurvelBase/Unicode.hpp"

#include <charconv>
#include <cmath>

namespace murvel::TextFormat {

std::string padded(std::string_view text, std::size_t width) {
    const std::size_t length = Unicode::characterCount(text);
    return std::string(text) + std::string(length < width ? width - length : 0, ' ');
}

std::string leftPadded(std::string_view text, std::size_t width) {
    const std::size_t length = Unicode::characterCount(text);
    return std::string(length < width ? width - length : 0, ' ') + std::string(text);
}

std::string fixed(double value, int precision) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The largest double has 309 digits before the point, which leaves about 200 for decimals; a
    // longer result makes to_chars fail and gives "0".
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (result.ec != std::errc()) return "0";
    return std::string(buffer, result.ptr);
}

}  // namespace murvel::TextFormat
