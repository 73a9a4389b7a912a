/*
 * Counts the equal tokens at the front of two lists and caps the result one below the new prompt's
 * length: cached 1 2 3 with fresh 1 2 3 gives 2.
 */
#include "MurvelCore/PromptCachePlan.hpp"

#include <algorithm>

namespace murvel::PromptCachePlan {

std::size_t commonPrefix(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

std::size_t tokensToReuse(std::span<const std::int32_t> cached, std::span<const std::int32_t> fresh) {
    if (fresh.empty()) return 0;
    return std::min(commonPrefix(cached, fresh), fresh.size() - 1);
}

}  // namespace murvel::PromptCachePlan
