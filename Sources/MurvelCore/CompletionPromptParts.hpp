#pragma once

// The chat prompt: a system message, a user message, and the typed text the
// model's reply begins with and continues.

#include <string>

namespace murvel::CompletionPrompt {

struct PromptParts {
    std::string system;
    std::string user;
    // The last characters before the caret, untrimmed.
    std::string prefix;

    bool operator==(const PromptParts&) const = default;
};

}  // namespace murvel::CompletionPrompt
