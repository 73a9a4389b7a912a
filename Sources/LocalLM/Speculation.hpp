#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace murvel {

// Guesses the tokens that follow a sequence from where its last tokens occurred before: in a reference
// (what the previous request generated after its prompt, which the user is usually typing into) or
// earlier in the sequence itself (a text that repeats itself, a continuation that loops). The guesses
// only decide what is checked in one pass; the model's own choice at every position decides the result.
class TokenDrafter {
public:
    static constexpr int longestMatch = 3;

    void setReference(std::vector<std::int32_t> reference) { reference_ = std::move(reference); }

    // Up to `count` tokens that followed the latest occurrence of the sequence's last tokens (the longest
    // match of two or three; the reference before the sequence itself); none without one. A match in the
    // sequence just behind its end is a loop, guessed on for the whole count.
    std::vector<std::int32_t> draft(std::span<const std::int32_t> sequence, int count) const;

private:
    std::vector<std::int32_t> reference_;
};

// How far guessing has paid off in one generation: the guess length grows while guesses are taken
// whole and shrinks to what was taken; after a pass that took none, the next few steps run without
// guesses (more of them after each such pass in a row), so that failing guesses cost at most a few
// wider passes.
class DraftBudget {
public:
    static constexpr int initialLength = 4;
    static constexpr int longestSkip = 16;

    explicit DraftBudget(int maxLength) : maxLength_(maxLength), length_(std::min(initialLength, maxLength)) {}

    // Tokens to guess at this step (0: a plain step).
    int lengthNow();
    void record(int guessed, int taken);

private:
    int maxLength_;
    int length_;
    int skip_ = 0;
    int misses_ = 0;
};

}  // namespace murvel
