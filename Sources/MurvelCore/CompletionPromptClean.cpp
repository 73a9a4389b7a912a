/*
 * Narrows raw model output to one line of ghost text. The clean function shrinks a single view
 * step by step and copies the bytes only at the end; the steps return views into their input, so
 * that text must outlive the result. The order matters: leading breaks must be gone before the
 * first-line cut, and quotes before the echo test, which compares from the very start of the
 * output. The length cap applies to what is left, and blanks are trimmed last because a cut can
 * expose them.
 */
#include "MurvelCore/CompletionPromptClean.hpp"

#include <algorithm>

#include "MurvelCore/CompletionPromptText.hpp"
#include "MurvelBase/Unicode.hpp"

namespace murvel::CompletionPrompt {
namespace {

using PromptText::Characters;

constexpr std::size_t echoMinChars = 4;
constexpr std::size_t echoMaxChars = 40;

template <std::size_t N>
bool isOneOf(std::string_view character, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

// A negative cap counts as zero; cast directly it would wrap to a huge one.
std::size_t capOf(std::int64_t max) {
    return max < 0 ? 0 : static_cast<std::size_t>(max);
}

// Everything before the first line-break character.
std::string_view firstLine(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); i = PromptText::nextBoundary(text, i))
        if (PromptText::isLineBreak(PromptText::scalarAt(text, i))) return text.substr(0, i);
    return text;
}

// Needed before firstLine, which would turn "\n\nfoo" into an empty text.
std::string_view withoutLeadingLineBreaks(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && PromptText::isLineBreak(PromptText::scalarAt(text, i)))
        i = PromptText::nextBoundary(text, i);
    return text.substr(i);
}

}  // namespace

// With maxChars 120, cautiousMaxChars 40 and confidentLeadingMargin 1.5, a margin of 2.0 gives
// 120, while 1.0 or no margin gives 40. Unless both cautious fields are set, the margin plays no
// part.
std::optional<std::int64_t> CleanPolicy::maxCharsFor(std::optional<float> leadingMargin) const {
    if (!cautiousMaxChars || !confidentLeadingMargin) return maxChars;
    if (!leadingMargin) return cautiousMaxChars;
    // A NaN margin fails the comparison and keeps the cautious cap.
    if (*confidentLeadingMargin <= static_cast<double>(*leadingMargin)) return maxChars;
    return cautiousMaxChars;
}

const CleanPolicy& CleanPolicy::shipped() {
    static const CleanPolicy policy{};
    return policy;
}

const CleanPolicy& CleanPolicy::strict() {
    static const CleanPolicy policy{.stripPrefixEcho = true,
                                    .stripWrappingQuotes = true,
                                    .maxChars = 120,
                                    .stripLeadingNewlines = true,
                                    .boundaryCut = false,
                                    .cautiousMaxChars = std::nullopt,
                                    .confidentLeadingMargin = std::nullopt};
    return policy;
}

// Leading blanks are skipped only to find an opening quote; without one the text comes back with
// its blanks. The closing quote is optional, since a streamed reply may not have reached it yet,
// and it need not match the opening one.
std::string_view unquoted(std::string_view text) {
    std::string_view rest = PromptText::trimLeadingBytes(text, " ");
    if (rest.empty()) return text;
    std::size_t firstEnd = PromptText::nextBoundary(rest, 0);
    std::string_view first = rest.substr(0, firstEnd);
    if (first != "\"" && first != "\u201C" && first != "'") return text;
    rest.remove_prefix(firstEnd);
    if (!rest.empty()) {
        std::size_t lastStart = PromptText::previousBoundary(rest, rest.size());
        std::string_view last = rest.substr(lastStart);
        if (last == "\"" || last == "\u201D" || last == "'") rest = rest.substr(0, lastStart);
    }
    return rest;
}

std::string_view dropEcho(std::string_view typed, std::string_view output) {
    // Only the typed text's last characters can be echoed; one more is needed
    // to see whether the longest tail starts a word.
    std::string typedTail = PromptText::toLower(PromptText::lastCharacters(typed, echoMaxChars + 1));
    // Lowering can change byte lengths, so the echo is measured in characters and never as a byte
    // offset carried over to the output.
    std::string lowerOutput = PromptText::toLower(output);
    Characters typedChars(typedTail);
    Characters outputChars(lowerOutput);
    std::size_t n = std::min({typedChars.size(), outputChars.size(), echoMaxChars});
    if (n < echoMinChars) return output;
    for (std::size_t e = n; e >= echoMinChars; --e) {
        std::size_t start = typedChars.size() - e;
        if (!PromptText::isWordCharacter(typedChars.firstScalar(start))) continue;
        if (start > 0 && PromptText::isWordCharacter(typedChars.firstScalar(start - 1))) continue;
        std::string_view tail = typedChars.slice(start, typedChars.size());
        if (!PromptText::startsWithCharacters(lowerOutput, tail)) continue;
        // Drop as many characters of the output, in its own letter case.
        std::string_view dropped = PromptText::firstCharacters(output, e);
        return output.substr(dropped.size());
    }
    return output;
}

// Cuts before the last non-word character within the first max characters: "hello big world" with
// max 11 gives "hello big". It does so even when the text fits, so clean checks the length first.
// A head made only of word characters is returned whole.
std::string_view truncatedAtWordBoundary(std::string_view text, std::int64_t max) {
    std::string_view head = PromptText::firstCharacters(text, capOf(max));
    std::size_t end = head.size();
    while (end > 0) {
        std::size_t start = PromptText::previousBoundary(head, end);
        if (!PromptText::isWordCharacter(PromptText::scalarAt(head, start))) return head.substr(0, start);
        end = start;
    }
    return head;
}

std::string_view truncatedAtBoundary(std::string_view text, std::int64_t max) {
    std::size_t cap = capOf(max);
    Characters chars(PromptText::firstCharacters(text, cap));
    // A break earlier than this is ignored, so that the cut does not throw away most of the
    // allowed length. A cap of 5 gives 3.
    std::size_t minEnd = (cap + 1) / 2;  // half the cap, halves rounded up
    auto breakEnd = [&](auto isBreak) -> std::optional<std::size_t> {
        std::optional<std::size_t> end;
        for (std::size_t i = 0; i < chars.size(); ++i) {
            if (!isBreak(chars[i])) continue;
            // The point in "3.5" is no break because a digit follows. The end of the capped head
            // counts as whitespace.
            bool followedByWhitespace = i + 1 == chars.size() || Unicode::isWhitespace(chars.firstScalar(i + 1));
            if (followedByWhitespace && i + 1 >= minEnd) end = i + 1;
        }
        return end;
    };
    // A sentence end wins even over a later clause end: "Yes, it is. Well, maybe so" with cap 20
    // is cut after "is." (11 characters, minimum 10), not after the second comma.
    auto end = breakEnd([](std::string_view c) { return isOneOf(c, sentenceBreaks); });
    if (!end) end = breakEnd([](std::string_view c) { return isOneOf(c, clauseBreaks); });
    if (!end) return truncatedAtWordBoundary(text, max);
    return chars.prefix(*end);
}

std::string clean(std::string_view raw, std::string_view textBeforeCursor, const CleanPolicy& policy,
                  const std::vector<std::string>& endMarkers, std::optional<float> leadingMargin) {
    std::string_view text = raw;
    for (const std::string& marker : endMarkers) {
        if (marker.empty()) continue;
        // Each marker is searched in what the markers before it left over, so the text only ever
        // gets shorter.
        std::size_t at = PromptText::findCharacters(text, marker);
        if (at != std::string_view::npos) text = text.substr(0, at);
    }
    if (policy.stripLeadingNewlines) text = withoutLeadingLineBreaks(text);
    text = firstLine(text);
    if (policy.stripWrappingQuotes) text = unquoted(text);
    if (policy.stripPrefixEcho) text = dropEcho(textBeforeCursor, text);
    if (auto cap = policy.maxCharsFor(leadingMargin)) {
        // The first cap characters fall short of the text exactly when it is longer.
        if (PromptText::firstCharacters(text, capOf(*cap)).size() < text.size())
            text = policy.boundaryCut ? truncatedAtBoundary(text, *cap) : truncatedAtWordBoundary(text, *cap);
    }
    // Avoids a doubled blank at the caret. Otherwise a leading blank stays, because it separates
    // the new word from the typed one.
    if (textBeforeCursor.ends_with(' ')) text = PromptText::trimLeadingBytes(text, " ");
    text = PromptText::trimTrailingBytes(text, " \t");
    return std::string(text);
}

}  // namespace murvel::CompletionPrompt
