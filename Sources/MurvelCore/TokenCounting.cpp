/*
 * Estimates tokens from the character count alone, through one shared counter without state.
 */
#include "MurvelCore/TokenCounting.hpp"

#include "MurvelBase/Unicode.hpp"

namespace murvel {

const HeuristicTokenCounter& HeuristicTokenCounter::shared() {
    static const HeuristicTokenCounter counter;
    return counter;
}

int HeuristicTokenCounter::tokenCount(std::string_view text) const {
    if (text.empty()) return 0;
    // Adding 3 rounds up: 4 characters give 1, 5 give 2.
    return static_cast<int>((Unicode::characterCount(text) + 3) / 4);
}

}  // namespace murvel
