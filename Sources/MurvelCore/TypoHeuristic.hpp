#pragma once

// Judges whether the word being typed looks misspelled, by the shape of one
// Latin-script word alone (no dictionary): a continuation would only build on
// the error.

#include <string_view>
#include <unordered_set>

namespace murvel::TypoHeuristic {

// The 31 lower-case Latin vowels with their accented forms (y counts).
const std::unordered_set<char32_t>& vowels();

bool looksMisspelled(std::string_view word);
// looksMisspelled of the trailing word of the text before the caret.
bool looksMisspelledBeforeCursor(std::string_view textBeforeCursor);

// Whether at least `threshold` of the text's letters (of 40 or more) are Latin.
bool isLatinProse(std::string_view text, double threshold);

}  // namespace murvel::TypoHeuristic
