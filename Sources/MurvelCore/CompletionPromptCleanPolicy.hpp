#pragma once

// The caps and switches of output cleaning. Lives only in memory: the
// predictor, the settle rule and the evaluation strategies hold one.

#include <cstdint>
#include <optional>

namespace murvel::CompletionPrompt {

struct CleanPolicy {
    bool stripPrefixEcho = false;
    bool stripWrappingQuotes = false;
    // The length cap; with a cautious cap also set, the cap once the model is
    // confident.
    std::optional<std::int64_t> maxChars;
    bool stripLeadingNewlines = false;
    // Cap at a sentence or clause end (true) or only at a word boundary.
    bool boundaryCut = false;
    // The cap while the model is not shown to be confident.
    std::optional<std::int64_t> cautiousMaxChars;
    // Leading margin at or above which maxChars applies instead of the cautious cap.
    std::optional<double> confidentLeadingMargin;

    // The cap that applies for a leading margin; nothing means no cap.
    std::optional<std::int64_t> maxCharsFor(std::optional<float> leadingMargin) const;

    // Only end markers, the first-line cut, the leading-space rule and the
    // trailing-blank rule.
    static const CleanPolicy& shipped();
    static const CleanPolicy& strict();

    bool operator==(const CleanPolicy&) const = default;
};

}  // namespace murvel::CompletionPrompt
