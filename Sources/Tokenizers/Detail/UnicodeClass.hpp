#pragma once

namespace murvel::UnicodeClass {

// General category L (\p{L}), N (\p{N}) and the White_Space property (\s).
bool isLetter(char32_t cp);
bool isNumber(char32_t cp);
bool isWhitespace(char32_t cp);

} // namespace murvel::UnicodeClass
