#pragma once

// The printf-shaped number texts and line joining of the text reports,
// independent of the process locale: a decimal comma never reaches a report.

#include "MurvelCore/TextFormat.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::reporttext {

// "%.<precision>f".
std::string fixed(double value, int precision);
// "%+.<precision>f": the sign always written.
std::string signedFixed(double value, int precision);
// "%.<precision>f%%".
std::string percent(double value, int precision);
// Spaces before the text up to the width, counted in characters ("%6.2f", "%4d").
using TextFormat::leftPadded;
// Every line joined with one line feed, none after the last.
std::string joined(const std::vector<std::string>& lines);
// The text n times.
std::string repeated(std::string_view text, std::size_t n);
// The first `count` characters of a text (the whole text when shorter).
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace murvel::reporttext
