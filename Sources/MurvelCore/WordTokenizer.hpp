#pragma once

// The one definition of a word that the whole system shares: the word being
// typed, the last word before the caret, and the chunk one partial accept
// takes. Every result is a view into the argument (no allocation); it stays
// valid as long as the argument's storage does.

#include <string_view>

namespace murvel::WordTokenizer {

// A character is one grapheme cluster, given as its UTF-8 bytes.
bool isWordCharacter(std::string_view character);
// Neither a word character nor whitespace (full stops, brackets, emoji…).
bool isAttachedPunctuation(std::string_view character);

// The run of word characters that ends the text; empty when the text ends
// with any other character.
std::string_view trailingWord(std::string_view text);
// The last run of word characters anywhere in the text.
std::string_view lastWord(std::string_view text);
// The leading chunk that one partial accept inserts: leading spaces, a word,
// optionally its attached punctuation, and the spaces after it. Never empty
// for a non-empty text.
std::string_view leadingWordChunk(std::string_view text, bool includeTrailingPunctuation);

}  // namespace murvel::WordTokenizer
