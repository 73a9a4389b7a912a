#pragma once

// Number formatting for display texts. Independent of the process locale, so
// a desktop that sets a decimal comma never changes a report or a message.

#include <cstddef>
#include <string>
#include <string_view>

namespace murvel::TextFormat {

// Blanks after (padded) or before (leftPadded) the text up to `width`
// characters, as "%-20s" and "%6s" on a terminal; a longer text stays whole.
std::string padded(std::string_view text, std::size_t width);
std::string leftPadded(std::string_view text, std::size_t width);

// Like printf's "%.<precision>f": rounded to the nearest, a point as the
// decimal separator.
std::string fixed(double value, int precision);

}  // namespace murvel::TextFormat
