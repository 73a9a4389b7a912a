#include "ModelRuntime/PromptCacheSession.hpp"

#include "MurvelCore/PromptCachePlan.hpp"


namespace murvel {

namespace {

KVCacheList makeCache(const LanguageModel& model, std::optional<int> slidingBudget) {
    KVCacheList cache = model.newCache();
    if (!slidingBudget) return cache;
    for (auto& layer : cache) {
        auto window = layer->window();
        if (!window || *window >= *slidingBudget || !layer->canSetWindow()) continue;
        layer->setWindow(*slidingBudget);
    }
    return cache;
}

int cacheOffset(const KVCacheList& cache) {
    return cache.empty() ? 0 : cache.front()->offset();
}

}  // namespace

void PromptCacheSession::run(const LanguageModel& model, const std::vector<std::int32_t>& prompt,
                             std::optional<int> slidingBudget, const Decode& decode) {
    std::lock_guard lock(mutex_);
    try {
        std::vector<std::int32_t> input = prepare(model, prompt, slidingBudget);
        decode(input, cache_);
        restore(model, prompt, slidingBudget);
    } catch (...) {
        // The cache may no longer hold what the token list names.
        cache_.clear();
        tokens_.clear();
        throw;
    }
}

std::vector<std::int32_t> PromptCacheSession::prepare(const LanguageModel& model,
                                                      const std::vector<std::int32_t>& prompt,
                                                      std::optional<int> slidingBudget) {
    Reuse reuse;
    reuse.promptTokens = int(prompt.size());
    if (cache_.empty()) replaceCache(model, slidingBudget);
    bool reuseAllowed = mode_ != ReuseMode::off;
    if (reuseAllowed) {
        for (const auto& layer : cache_) reuseAllowed = reuseAllowed && (!layer->maxSize() || layer->isTrimmable());
    }
    const bool corrupt = mode_ == ReuseMode::corruptTrim;
    int reused = reuseAllowed ? int(PromptCachePlan::tokensToReuse(tokens_, prompt)) : 0;
    int trimCount = cacheOffset(cache_) - reused - (corrupt ? 1 : 0);
    if (trimCount >= 1) {
        if (reuseAllowed && trimPromptCache(cache_, trimCount) == trimCount) {
            reuse.trimmedTokens = trimCount;
        } else {
            replaceCache(model, slidingBudget);
            reused = 0;
            reuse.rebuilt = true;
        }
    }
    std::vector<std::int32_t> input(prompt.begin() + std::ptrdiff_t(reused), prompt.end());
    reuse.reusedTokens = reused;
    reuse.fedTokens = int(input.size());
    lastReuse_ = reuse;
    return input;
}

void PromptCacheSession::restore(const LanguageModel& model, const std::vector<std::int32_t>& prompt,
                                 std::optional<int> slidingBudget) {
    const int held = cacheOffset(cache_);
    if (held < int(prompt.size())) {
        // A generation cancelled between the prompt's chunks: the cache holds the chunks fed so far,
        // which the next prompt (usually this one and a key more) can reuse.
        tokens_.assign(prompt.begin(), prompt.begin() + std::ptrdiff_t(held));
        return;
    }
    const int excess = held - int(prompt.size());
    if (excess > 0 && trimPromptCache(cache_, excess) != excess) {
        replaceCache(model, slidingBudget);
    } else {
        tokens_ = prompt;
    }
}

void PromptCacheSession::replaceCache(const LanguageModel& model, std::optional<int> slidingBudget) {
    cache_ = makeCache(model, slidingBudget);
    tokens_.clear();
}

void PromptCacheSession::empty() {
    std::lock_guard lock(mutex_);
    cache_.clear();
    tokens_.clear();
}

void PromptCacheSession::setReuseMode(ReuseMode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

std::vector<PromptCacheSession::LayerInfo> PromptCacheSession::diagnostics() {
    std::lock_guard lock(mutex_);
    std::vector<LayerInfo> rows;
    for (const auto& layer : cache_) rows.push_back({layer->kindName(), layer->offset(), layer->maxSize()});
    return rows;
}

std::optional<PromptCacheSession::Reuse> PromptCacheSession::lastReuse() {
    std::lock_guard lock(mutex_);
    return lastReuse_;
}

}  // namespace murvel
