/*
 * Checks how the text around the caret becomes a prompt, and how output that restates the prompt's
 * fixed lines is recognised. One form is a bare prefix limited by a character budget; the other
 * has separate system, user and prefix parts. Both refuse a selection or too little text. The
 * scaffold tests then use the fixed lines of these prompts as the list that output is compared
 * with.
 */
#include <gtest/gtest.h>

#include <string>

#include "MurvelCore/CompletionPrompt.hpp"
#include "MurvelCore/PromptScaffold.hpp"

namespace murvel::CompletionPrompt {
namespace {

TextContext contextWith(std::string before, std::string after = "") {
    TextContext context;
    context.textBeforeCursor = std::move(before);
    context.textAfterCursor = std::move(after);
    return context;
}

TEST(CompletionPromptTests, NoPromptForSelectionsOrTooLittleText) {
    TextContext selected = contextWith("plenty of text here");
    selected.selectedText = "text";
    EXPECT_FALSE(buildParts(selected));
    EXPECT_FALSE(build(selected, 2048));
    // Only one character is left after trimming, and two are needed. Trimming serves this check
    // alone: the prompt built from " ab " keeps its blanks.
    EXPECT_FALSE(buildParts(contextWith("  a \n")));
    EXPECT_FALSE(build(contextWith("  a \n"), 2048));
    EXPECT_TRUE(buildParts(contextWith(" ab")));
    EXPECT_EQ(build(contextWith(" ab "), 2048), " ab ");
}

TEST(CompletionPromptTests, PrefixWindows) {
    // 1500 characters in all. The parts keep the last 1000, so their prefix starts at 500; the
    // plain prompt keeps as many as its budget allows, all 1500 or the last 10. A negative budget
    // gives no prompt.
    std::string before = " " + std::string(1498, 'x') + " ";
    auto parts = buildParts(contextWith(before));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->prefix, before.substr(500));
    EXPECT_EQ(build(contextWith(before), 2048), before);
    EXPECT_EQ(build(contextWith(before), 10), before.substr(1490));
    EXPECT_FALSE(build(contextWith(before), -5));
}

TEST(CompletionPromptTests, UserMessageQuotesTheTextAfterTheCaret) {
    EXPECT_EQ(userMessage(" \n\t "), shortUserInstruction);
    EXPECT_EQ(userMessage("  rest of line  "),
              std::string(longUserInstruction) + " \"rest of line\" \u2014 do not repeat it.");
    // The quoted text stops at 200 characters: 150 a, one space and 49 b.
    auto parts = buildParts(contextWith("Hello there", std::string(150, 'a') + " " + std::string(100, 'b')));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->user, std::string(longUserInstruction) + " \"" + std::string(150, 'a') + " " +
                               std::string(49, 'b') + "\" \u2014 do not repeat it.");
}

TEST(CompletionPromptTests, SystemMessageCarriesOnlyPresentContext) {
    TextContext bare = contextWith("Hello there");
    EXPECT_EQ(systemMessage(bare), systemPreamble);

    TextContext full = bare;
    // The id and the role are set but must not show up in the message; only the readable name and
    // the label do.
    full.appBundleID = "org.example.editor";
    full.fieldRole = "text";
    full.appName = "Editor";
    full.fieldLabel = "  Body  ";
    // Line breaks in the title, even two in a row, become one space, so it can't spread over
    // several context lines.
    full.windowTitle = "Draft\nto\n\nBoss";
    full.documentURL = "https://example.org/doc";
    // Trimmed first and then cut to 500 characters, so leading blanks don't use up the limit. Its
    // inner line break is kept.
    full.clipboardText = "  line one\nline two " + std::string(600, 'c');
    // A blank value counts as absent, so its heading must not appear either.
    full.screenText = "   ";
    std::string expected = std::string(systemPreamble) +
                           "\n\nContext:\nApp: Editor\nField: Body\nWindow: Draft to Boss\nURL: https://example.org/doc"
                           "\nClipboard: " +
                           ("line one\nline two " + std::string(600, 'c')).substr(0, 500);
    EXPECT_EQ(systemMessage(full), expected);
    full.screenText = "seen";
    EXPECT_TRUE(systemMessage(full).ends_with("\nOn screen:\nseen"));
    EXPECT_EQ(systemMessage(full).find("org.example.editor"), std::string::npos);
}

TEST(PromptScaffoldTests, ScaffoldLinesAreTheDistinctSortedFixedLines) {
    const auto& lines = PromptAssembly::scaffoldLines();
    EXPECT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines.front(), "<end_of_turn>");
    EXPECT_EQ(lines.back(), systemPreamble);
    // A line used more than once in the prompts must be listed a single time.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<|im_end|>"), 1);
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
}

TEST(PromptScaffoldTests, RecognisesRestatedScaffold) {
    struct Case {
        std::string text;
        bool reproduces, mayBecome;
    };
    // Output counts as a restatement once three words match the start of a fixed line, with the
    // same letter case and punctuation; text going on past the line's end doesn't undo it. A
    // shorter match may only become one, so it is worth waiting for more: "Continue" could, but
    // "Continuing" can't. Leading blanks and newlines are skipped, but a word in front, as in "so
    // What", rules a match out.
    const std::vector<Case> cases = {
        {"What comes next: the", true, true},
        {"what comes next the", false, false},
        {"\n\n  Continue the text. Output only the continuation. Sure", true, true},
        {"Continue the text. And more", false, false},
        {"Continue the", false, true},  // two words: only a possible start
        {"Continue the user's", true, true},
        {"Continue", false, true},
        {"Continuing", false, false},
        {"so What comes next: here", false, false},
        {"", false, false},
        {"\n\n\n", false, false},
        {"<|im_start|>assistant", false, true},  // one word: only a possible start
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reproducesScaffold(c.text), c.reproduces) << c.text;
        EXPECT_EQ(mayBecomeScaffold(c.text), c.mayBecome) << c.text;
    }
}

}  // namespace
}  // namespace murvel::CompletionPrompt
