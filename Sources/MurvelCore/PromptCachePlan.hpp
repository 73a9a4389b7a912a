#pragma once

// How much of a retained prompt cache a new prompt may reuse.

#include <cstddef>
#include <cstdint>
#include <span>

namespace murvel::PromptCachePlan {

// The number of equal leading tokens of two lists.
std::size_t commonPrefix(std::span<const std::int32_t> a, std::span<const std::int32_t> b);

// Tokens of the cached prompt that may be kept. At least one token of a
// non-empty new prompt is always processed afresh, so that the model yields
// logits for it, even when the new prompt equals the cached one.
std::size_t tokensToReuse(std::span<const std::int32_t> cached, std::span<const std::int32_t> fresh);

}  // namespace murvel::PromptCachePlan
