/*
 * Classifies code points as letters or numbers, answering ASCII with plain range checks and the
 * rest with ICU's general category masks.
 */
#include "Tokenizers/Detail/UnicodeClass.hpp"

#include <unicode/uchar.h>

namespace murvel::UnicodeClass {

bool isLetter(char32_t cp) {
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0;
}

bool isNumber(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_N_MASK) != 0;
}

}  // namespace murvel::UnicodeClass
