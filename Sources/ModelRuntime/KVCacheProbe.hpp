#pragma once

#include "LocalLM/KVCache.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murvel::KVCacheProbe {

// One cache kind under one reuse scenario, compared with a cold prefill of the same prompt.
struct Case {
    std::string label;
    bool ok = false;
    std::string detail;
    bool operator==(const Case&) const = default;
};

using CacheMaker = std::function<std::shared_ptr<KVCache>()>;

// The twelve cases: growing, rotating (1024) and rotating (512) caches, each under "append only",
// "trim 1", "trim 3" and "trim 1, long".
std::vector<Case> run();

// One case: prefill `prompt` tokens, append `generated`, trim them and `extraTrim` more, re-feed
// the trimmed prompt tokens, and compare with a cold prefill.
Case check(const std::string& label, int prompt, int generated, int extraTrim, const CacheMaker& make);

}  // namespace murvel::KVCacheProbe
