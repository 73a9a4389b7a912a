#pragma once

// Model input for the two prompt modes without token-budgeted sections — a
// raw prefix and a three-part chat prompt — and the output cleaner.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "MurvelCore/CompletionPromptClean.hpp"
#include "MurvelCore/CompletionPromptCleanPolicy.hpp"
#include "MurvelCore/CompletionPromptParts.hpp"
#include "MurvelCore/TextContext.hpp"

namespace murvel::CompletionPrompt {

inline constexpr std::size_t maxContextChars = 1000;    // chat prefix
inline constexpr std::size_t maxSuffixChars = 200;      // text after the caret quoted
inline constexpr std::size_t maxClipboardChars = 500;   // clipboard in the context
inline constexpr std::size_t maxScreenChars = 800;      // on-screen text in the context
inline constexpr std::size_t wideContextChars = 2048;   // wide raw-prefix window (also the capture's)
inline constexpr std::size_t narrowContextChars = 512;  // short raw-prefix window
inline constexpr std::size_t maxContextTokens = 512;
inline constexpr std::size_t approxCharsPerToken = 4;

inline constexpr std::string_view systemPreamble =
    "You are an inline autocomplete engine embedded in Linux. Continue the user's in-progress text from exactly "
    "where it stops. Output ONLY the continuation \u2014 no preface, no quotes, no explanations, and never restate "
    "what the user already typed. Keep it short and natural (a few words, at most one line). Use the context "
    "below only when it is relevant; ignore it otherwise.";
inline constexpr std::string_view shortUserInstruction = "Continue the text. Output only the continuation.";
inline constexpr std::string_view longUserInstruction =
    "Continue the text. Output only the continuation to insert at the cursor. For reference, the text right after "
    "the cursor is:";
inline constexpr std::array<std::string_view, 3> scaffoldFragments = {systemPreamble, shortUserInstruction,
                                                                      longUserInstruction};

// The chat prompt, or nothing (a selection, or fewer than 2 non-blank characters).
std::optional<PromptParts> buildParts(const TextContext& context);
// The raw prompt: the last maxChars characters before the caret, or nothing.
std::optional<std::string> build(const TextContext& context, std::int64_t maxChars);

std::string contextBlock(const TextContext& context);
std::string systemMessage(const TextContext& context);
std::string userMessage(std::string_view suffix);

// For single-line fields: trimmed, line breaks turned into single blanks
// (empty pieces dropped), cut to `maxChars`; nothing when blank.
std::optional<std::string> oneLine(const std::optional<std::string>& text, std::size_t maxChars);

}  // namespace murvel::CompletionPrompt
