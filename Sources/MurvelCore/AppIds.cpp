/*
 * Compares ids byte by byte with only A to Z folded to lower case, whatever the locale, so that
 * equality and the map order agree on which spellings are one key.
 */
#include "MurvelCore/AppIds.hpp"

#include <algorithm>

namespace murvel::AppIds {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

bool Less::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // The casts order bytes above 127 after ASCII whether or not char is signed.
        return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
    });
}

}  // namespace murvel::AppIds
