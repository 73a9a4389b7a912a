#pragma once

// Turns raw model output into the ghost text. Runs on every streamed token,
// so each step is one linear pass over at most a few hundred characters.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MurvelCore/CompletionPromptCleanPolicy.hpp"

namespace murvel::CompletionPrompt {

// Full stop, exclamation mark, question mark, horizontal ellipsis.
inline constexpr std::array<std::string_view, 4> sentenceBreaks = {".", "!", "?", "\u2026"};
// Comma, semicolon, colon, em dash, en dash, right parenthesis, right square
// bracket, straight double quote.
inline constexpr std::array<std::string_view, 8> clauseBreaks = {",", ";", ":", "\u2014", "\u2013", ")", "]", "\""};

// The cleaned ghost text, possibly empty (no suggestion). `leadingMargin`
// is the smallest top-2 margin over the first generated tokens.
std::string clean(std::string_view raw, std::string_view textBeforeCursor, const CleanPolicy& policy,
                  const std::vector<std::string>& endMarkers, std::optional<float> leadingMargin);

// The steps of clean, each usable on its own.
std::string_view unquoted(std::string_view text);
std::string_view dropEcho(std::string_view typed, std::string_view output);
std::string_view truncatedAtWordBoundary(std::string_view text, std::int64_t max);
std::string_view truncatedAtBoundary(std::string_view text, std::int64_t max);

}  // namespace murvel::CompletionPrompt
