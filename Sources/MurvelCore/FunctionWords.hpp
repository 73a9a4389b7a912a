#pragma once

// English function words: after one of them almost any continuation is
// plausible, so a suggestion there is a guess.

#include <string>
#include <string_view>
#include <unordered_set>

namespace murvel::FunctionWords {

// The 53 lower-case words, built once on first use.
const std::unordered_set<std::string>& set();

// Whether the caret stands right after a function word and its separator.
bool caretFollows(std::string_view textBeforeCursor);

}  // namespace murvel::FunctionWords
