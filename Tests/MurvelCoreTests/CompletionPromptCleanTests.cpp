/*
 * Checks how raw model output is cleaned into text that can follow what was typed. The full pass
 * cuts at end markers and the first line, and depending on the policy also strips leading
 * newlines, wrapping quotes and an echo of the typed text, then caps the length. The helpers are
 * tested alone first, and the strict preset at the end runs several together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MurvelCore/CompletionPromptClean.hpp"

namespace murvel::CompletionPrompt {
namespace {

const std::vector<std::string> chatMarkers = {"<|im_end|>", "<|im_start|>", "<|endoftext|>"};

// The default typed text ends in a letter, so a leading blank in the output is needed and kept.
std::string cleanWith(const CleanPolicy& policy, std::string_view raw, std::string_view typed = "Typed",
                      std::optional<float> margin = std::nullopt) {
    return clean(raw, typed, policy, chatMarkers, margin);
}

TEST(CompletionPromptCleanTests, ShippedCutsAtMarkersAndTheFirstLine) {
    const CleanPolicy& shipped = CleanPolicy::shipped();
    struct Case {
        std::string raw, typed, expected;
    };
    // The earliest marker wins, wherever it stands in the list of markers. Leading blanks go only
    // when the typed text already ends in one, and trailing blanks always go. A break at the very
    // start leaves nothing, since the first line is empty.
    const std::vector<Case> cases = {
        {" first line\nsecond line", "Typed", " first line"},
        {"\nafter a break", "Typed", ""},
        {"one<|im_end|>two<|im_end|>", "Typed", "one"},
        {"one<|endoftext|>two<|im_end|>", "Typed", "one"},
        {"  leading kept", "Typed", "  leading kept"},
        {"  leading dropped", "Typed ", "leading dropped"},
        {"trailing \t \t", "Typed", "trailing"},
        {"\"quoted\"", "Typed", "\"quoted\""},
        {"line\r\nnext", "Typed", "line"},
        {"para\u2029next", "Typed", "para"},
    };
    for (const Case& c : cases) EXPECT_EQ(cleanWith(shipped, c.raw, c.typed), c.expected) << c.raw;
    // An empty marker must be skipped: a search for it matches at position 0 and would cut away
    // everything.
    EXPECT_EQ(clean("a<eos>", "", shipped, {"", "<eos>"}, std::nullopt), "a");
    EXPECT_EQ(clean("a", "", shipped, {""}, std::nullopt), "a");
}

TEST(CompletionPromptCleanTests, LeadingNewlinesMayBeStripped) {
    CleanPolicy policy;
    policy.stripLeadingNewlines = true;
    // The newlines have to go before the cut at the first line, or the result would be empty.
    EXPECT_EQ(cleanWith(policy, "\n\r\nfirst\nsecond"), "first");
}

TEST(CompletionPromptCleanTests, WrappingQuotesAreRemoved) {
    struct Case {
        std::string in, expected;
    };
    // A leading quote is removed even without a partner, but a closing one only with it and only
    // as the very last character. Blanks before the opening quote go with it, while text of blanks
    // alone is left as it is.
    const std::vector<Case> cases = {
        {"\u201Ccurly\u201D", "curly"},
        {"'open only", "open only"},
        {"ends with\"", "ends with\""},
        {"  \"spaced\"", "spaced"},
        {"\"closing then blank\" ", "closing then blank\" "},
        {"   ", "   "},
        {"\"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(unquoted(c.in), c.expected) << c.in;
}

TEST(CompletionPromptCleanTests, EchoOfTheTypedTailIsDropped) {
    struct Case {
        std::string typed, output, expected;
    };
    // The echo is the overlap between the end of the typed text and the start of the output,
    // compared without letter case: "THANK you" matches "thank you" and only the rest remains.
    const std::vector<Case> cases = {
        {"I would like to THANK you", "thank you for the help", " for the help"},
        {"see you at the", "the park", "the park"},  // three characters: kept
        {"unfortunately", "ately we", "ately we"},   // starts inside a word: kept
        {"Meet me at noon", "AT NOON tomorrow", " tomorrow"},
        {"abc", "abcdef", "abcdef"},
    };
    for (const Case& c : cases) EXPECT_EQ(dropEcho(c.typed, c.output), c.expected) << c.typed;
}

TEST(CompletionPromptCleanTests, CautiousAndConfidentCapsFollowTheLeadingMargin) {
    CleanPolicy policy;
    policy.cautiousMaxChars = 12;
    policy.maxChars = 24;
    policy.confidentLeadingMargin = 0.5;
    // The threshold itself counts as confident. A missing margin or NaN does not, so both get the
    // shorter cap.
    EXPECT_EQ(policy.maxCharsFor(0.5f), 24);
    EXPECT_EQ(policy.maxCharsFor(0.49f), 12);
    EXPECT_EQ(policy.maxCharsFor(std::nullopt), 12);
    EXPECT_EQ(policy.maxCharsFor(std::numeric_limits<float>::quiet_NaN()), 12);
    policy.confidentLeadingMargin.reset();
    // Without a threshold the margin is ignored and the larger cap applies.
    EXPECT_EQ(policy.maxCharsFor(0.1f), 24);
}

TEST(CompletionPromptCleanTests, BoundaryCutPrefersTheLastSentenceEndPastHalfTheCap) {
    struct Case {
        std::string text, expected;
    };
    // Cap 24 keeps at least 12 characters.
    const std::vector<Case> cases = {
        {"Abcdefghi. klmnopqrstuvwxyz more", "Abcdefghi."},          // stop at 10: too early, word cut
        {"Abcdefghijk. lmnopqrstuvwxyz more", "Abcdefghijk."},       // stop at 12
        {"Abcdefghijklm. No. Okay yes more", "Abcdefghijklm. No."},  // the last wins
        {"Abcdefghijklm, nopq; rstu vwxyz", "Abcdefghijklm, nopq;"},
        {"Abcdefghijklm nopqrstu vwxyz", "Abcdefghijklm nopqrstu"},
        {"Abcdefghijklm.nopqrstuvwxyz", "Abcdefghijklm"},  // a stop not followed by whitespace
        {"Abcdefghijklmnopqrstuvw. xyz", "Abcdefghijklmnopqrstuvw."},
        {"Abcdefghijklmnopqrstuvwx.yz", "Abcdefghijklmnopqrstuvwx"},
    };
    for (const Case& c : cases) EXPECT_EQ(truncatedAtBoundary(c.text, 24), c.expected) << c.text;
}

TEST(CompletionPromptCleanTests, WordBoundaryCutDropsTheWordAtTheCap) {
    // The cap falls exactly at the end of "world", yet that word is dropped too. With no blank to
    // fall back on, as in the next case, the text is cut hard at the cap.
    EXPECT_EQ(truncatedAtWordBoundary("hello world again", 11), "hello");
    EXPECT_EQ(truncatedAtWordBoundary("helloworldagain", 5), "hello");
    EXPECT_EQ(truncatedAtWordBoundary("h\u00E9llo w\u00F6rld", 7), "h\u00E9llo");
    EXPECT_EQ(truncatedAtWordBoundary("anything", 0), "");
}

TEST(CompletionPromptCleanTests, CapAppliesOnlyToLongerText) {
    CleanPolicy policy;
    policy.maxChars = 11;
    // Eleven characters equal the cap and stay untouched; one more triggers the cut, which then
    // loses a whole word.
    EXPECT_EQ(cleanWith(policy, "hello world"), "hello world");
    EXPECT_EQ(cleanWith(policy, "hello world!"), "hello");
    policy.boundaryCut = true;
    EXPECT_EQ(cleanWith(policy, "Hello you. Then more"), "Hello you.");
}

TEST(CompletionPromptCleanTests, StrictPresetCombinesTheSteps) {
    // The steps depend on each other: the newline and the quote hide the echo, so they must go
    // before "the weather" can match. The space after it stays, as the typed text ends in a
    // letter.
    EXPECT_EQ(clean("\n\u201Cthe weather today is nice\u201D", "I think the weather", CleanPolicy::strict(),
                    chatMarkers, std::nullopt),
              " today is nice");
}

}  // namespace
}  // namespace murvel::CompletionPrompt
