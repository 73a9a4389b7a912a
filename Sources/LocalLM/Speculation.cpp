#include "LocalLM/Speculation.hpp"

#include <algorithm>

namespace murvel {
namespace {

// Where `pattern` last occurs in `text` with at least one token after it, ending before `limit`; the
// index just past the match, or 0.
std::size_t lastOccurrenceEnd(std::span<const std::int32_t> text, std::span<const std::int32_t> pattern,
                              std::size_t limit) {
    const std::size_t n = pattern.size();
    if (n == 0 || limit < n + 1 || limit > text.size()) return 0;
    for (std::size_t end = limit - 1; end >= n; --end) {
        if (std::equal(pattern.begin(), pattern.end(), text.begin() + std::ptrdiff_t(end - n))) return end;
    }
    return 0;
}

// `count` tokens from `from` on; past the end of the text the guess goes on as it began (a match
// just behind the end is a loop, and the loop is what it guesses next).
std::vector<std::int32_t> following(std::span<const std::int32_t> text, std::size_t from, int count) {
    std::vector<std::int32_t> out;
    out.reserve(std::size_t(count));
    for (std::size_t i = from; out.size() < std::size_t(count); ++i)
        out.push_back(i < text.size() ? text[i] : out[i - text.size()]);
    return out;
}

}  // namespace

std::vector<std::int32_t> TokenDrafter::draft(std::span<const std::int32_t> sequence, int count) const {
    if (count <= 0 || sequence.empty()) return {};
    const int longest = int(std::min<std::size_t>(longestMatch, sequence.size()));
    // One token alone guesses too often wrong for a pass over several to pay.
    for (int n = longest; n >= 2; --n) {
        const auto suffix = sequence.last(std::size_t(n));
        if (std::size_t end = lastOccurrenceEnd(reference_, suffix, reference_.size())) {
            // The reference ends where its generation stopped: nothing is guessed past it.
            return following(reference_, end, std::min<int>(count, int(reference_.size() - end)));
        }
        // The sequence's own earlier text, not the suffix itself.
        if (std::size_t end = lastOccurrenceEnd(sequence, suffix, sequence.size() - 1)) {
            return following(sequence, end, count);
        }
    }
    return {};
}

int DraftBudget::lengthNow() {
    if (skip_ > 0) {
        --skip_;
        return 0;
    }
    return length_;
}

void DraftBudget::record(int guessed, int taken) {
    if (guessed <= 0) return;
    if (taken == 0) {
        misses_ = std::min(misses_ + 1, 4);
        skip_ = std::min(longestSkip, 1 << misses_);
        length_ = std::max(1, length_ / 2);
        return;
    }
    misses_ = 0;
    length_ = taken == guessed ? std::min(maxLength_, length_ * 2) : std::max(1, taken + 1);
}

}  // namespace murvel
