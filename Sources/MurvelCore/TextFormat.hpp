#pragma once

// Number formatting for display texts. Independent of the process locale, so
// a desktop that sets a decimal comma never changes a report or a message.

#include <string>

namespace murvel::TextFormat {

// Like printf's "%.<precision>f": rounded to the nearest, a point as the
// decimal separator.
std::string fixed(double value, int precision);

}  // namespace murvel::TextFormat
