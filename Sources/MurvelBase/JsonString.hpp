#pragma once

#include <string>
#include <string_view>

namespace murvel {

// The text as a JSON string literal, quotes included, in the form the usual writers give:
// \" \\ \b \f \n \r \t, other control characters as lower-case \u00XX, "/" and non-ASCII kept.
// Malformed UTF-8 (a model can stop inside a character) becomes U+FFFD, one per bad byte, so the
// result is always a document every JSON reader accepts.
std::string jsonQuoted(std::string_view text);
void appendJsonQuoted(std::string& out, std::string_view text);

}  // namespace murvel
