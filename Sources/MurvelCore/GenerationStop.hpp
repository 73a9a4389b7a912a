#pragma once

// The stop-string test and trim every streaming generator applies after each
// token, on the whole decoded text (so a stop split over tokens is found as
// soon as its last piece arrives).

#include <string>
#include <string_view>
#include <vector>

namespace murvel::GenerationStop {

// Whether the decoded text already holds a stop. A "\n" or "\r" entry stops
// at any line-break character; with allowLeadingNewline, line breaks at the
// very start do not count (the cleaner drops them anyway).
bool shouldStop(std::string_view decoded, const std::vector<std::string>& stopStrings, bool allowLeadingNewline);

// The text cut before its earliest stop; skipped leading line breaks stay.
std::string trim(std::string_view text, const std::vector<std::string>& stopStrings, bool allowLeadingNewline);

}  // namespace murvel::GenerationStop
