#pragma once

// Recognises an output that restates a fixed line of the prompt (an
// instruction, a heading, a chat-markup line) instead of continuing the
// user's text.

#include <string>
#include <string_view>
#include <vector>

namespace murvel {

namespace PromptAssembly {
// Every fixed line the three prompt modes can put into a prompt, distinct,
// sorted by code point; built once.
const std::vector<std::string>& scaffoldLines();
}  // namespace PromptAssembly

namespace CompletionPrompt {
// Whether the output's first non-blank line restates a scaffold line.
bool reproducesScaffold(std::string_view text);
// Whether a growing partial output reproduces one or may still become one.
bool mayBecomeScaffold(std::string_view text);
}  // namespace CompletionPrompt

}  // namespace murvel
