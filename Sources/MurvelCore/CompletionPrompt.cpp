/*
 * Assembles prompts from the text around the caret and what is known about the application.
 * buildParts() gives a system message, a user message and the text before the caret, while build()
 * gives that text alone. Both return nothing when text is selected or when too little stands
 * before the caret. A context field that is absent or blank leaves no line in the system message.
 */
#include "MurvelCore/CompletionPrompt.hpp"

#include "MurvelCore/CompletionPromptText.hpp"

namespace murvel::CompletionPrompt {
namespace {

constexpr std::size_t minPromptChars = 2;

// Steps over at most count characters instead of counting them all, so a long prefix costs no more
// than a short one.
bool hasAtLeast(std::string_view text, std::size_t count) {
    std::size_t offset = 0;
    for (std::size_t n = 0; n < count; ++n) {
        if (offset >= text.size()) return false;
        offset = PromptText::nextBoundary(text, offset);
    }
    return true;
}

bool usablePrefix(std::string_view prefix) {
    // Trimmed for this test only: the callers pass on the prefix with its trailing space, which
    // tells a finished word from an unfinished one.
    return hasAtLeast(PromptText::trimWhitespace(prefix), minPromptChars);
}

void appendLine(std::string& block, std::string_view label, std::string_view value) {
    if (!block.empty()) block += '\n';
    block += label;
    block += value;
}

// Trimmed and cut to its first characters, inner line breaks kept.
std::optional<std::string_view> snippet(const std::optional<std::string>& text, std::size_t maxChars) {
    // The result is a view into text and is valid only as long as that string.
    if (!text) return std::nullopt;
    std::string_view trimmed = PromptText::trimWhitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return PromptText::firstCharacters(trimmed, maxChars);
}

}  // namespace

std::optional<std::string> oneLine(const std::optional<std::string>& text, std::size_t maxChars) {
    if (!text) return std::nullopt;
    std::string_view trimmed = PromptText::trimWhitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    std::string joined;
    for (std::string_view piece : PromptText::splitLines(trimmed)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    // Cut after joining, so the spaces put in place of line breaks count towards maxChars.
    return std::string(PromptText::firstCharacters(joined, maxChars));
}

std::string contextBlock(const TextContext& context) {
    std::string block;
    if (auto v = oneLine(context.appName, 80)) appendLine(block, "App: ", *v);
    if (auto v = oneLine(context.fieldLabel, 80)) appendLine(block, "Field: ", *v);
    if (auto v = oneLine(context.windowTitle, 160)) appendLine(block, "Window: ", *v);
    if (auto v = oneLine(context.documentURL, 200)) appendLine(block, "URL: ", *v);
    if (auto v = snippet(context.clipboardText, maxClipboardChars)) appendLine(block, "Clipboard: ", *v);
    if (auto v = snippet(context.screenText, maxScreenChars)) appendLine(block, "On screen:\n", *v);
    return block;
}

std::string systemMessage(const TextContext& context) {
    std::string block = contextBlock(context);
    std::string message(systemPreamble);
    if (!block.empty()) {
        message += "\n\nContext:\n";
        message += block;
    }
    return message;
}

std::string userMessage(std::string_view suffix) {
    std::string_view trimmed = PromptText::trimWhitespace(suffix);
    // White space alone after the caret counts as no text, and the message then quotes nothing.
    if (trimmed.empty()) return std::string(shortUserInstruction);
    std::string message(longUserInstruction);
    message += " \"";
    message += trimmed;
    message += "\" \u2014 do not repeat it.";
    return message;
}

std::optional<PromptParts> buildParts(const TextContext& context) {
    if (!context.selectedText.empty()) return std::nullopt;
    std::string_view prefix = PromptText::lastCharacters(context.textBeforeCursor, maxContextChars);
    // Tests the prefix already cut to its last characters: if those are all white space the answer
    // is nothing, even with words further back.
    if (!usablePrefix(prefix)) return std::nullopt;
    // Cut before userMessage trims it, so leading white space uses up part of maxSuffixChars.
    std::string_view suffix = PromptText::firstCharacters(context.textAfterCursor, maxSuffixChars);
    return PromptParts{systemMessage(context), userMessage(suffix), std::string(prefix)};
}

std::optional<std::string> build(const TextContext& context, std::int64_t maxChars) {
    if (!context.selectedText.empty()) return std::nullopt;
    // A negative cap would become a huge size in the cast; as 0 it leaves an empty prefix, which
    // the next test refuses.
    std::size_t budget = maxChars < 0 ? 0 : static_cast<std::size_t>(maxChars);
    std::string_view prefix = PromptText::lastCharacters(context.textBeforeCursor, budget);
    if (!usablePrefix(prefix)) return std::nullopt;
    return std::string(prefix);
}

}  // namespace murvel::CompletionPrompt
