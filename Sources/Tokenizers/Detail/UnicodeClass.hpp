#pragma once

namespace murvel::UnicodeClass {

// General category L (\p{L}) and N (\p{N}); for \s see Unicode::isWhitespace.
bool isLetter(char32_t cp);
bool isNumber(char32_t cp);

}  // namespace murvel::UnicodeClass
