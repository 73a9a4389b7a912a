/*
 * Feeds the model only the part of a prompt whose keys and values are not already at hand. In run,
 * prepare trims, seeds or replaces cache_, decode extends it, restore cuts it back to the prompt,
 * and keepHead copies rows for later seeding. Outside corruptTrim, tokens_ names exactly what
 * cache_ holds between runs, and every path that replaces or clears one does the same to the
 * other. The private helpers expect mutex_ to be held already, and decode must not call back into
 * the session, which would lock it twice.
 */
#include "ModelRuntime/PromptCacheSession.hpp"

#include "MurvelCore/PromptCachePlan.hpp"

#include <algorithm>
#include <cstring>


namespace murvel {

namespace {

KVCacheList makeCache(const LanguageModel& model, std::optional<int> slidingBudget) {
    KVCacheList cache = model.newCache();
    if (!slidingBudget) return cache;
    for (auto& layer : cache) {
        auto window = layer->window();
        // Only a settable window smaller than the budget changes: with a budget of 4096, a window
        // of 512 becomes 4096 and one of 8192 stays.
        if (!window || *window >= *slidingBudget || !layer->canSetWindow()) continue;
        layer->setWindow(*slidingBudget);
    }
    return cache;
}

// The first layer speaks for all of them, which relies on every layer being fed and trimmed
// together.
int cacheOffset(const KVCacheList& cache) {
    return cache.empty() ? 0 : cache.front()->offset();
}

std::size_t commonPrefix(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
    // The comparison stops at the end of the shorter list: 1 2 3 against 1 2 9 4 gives 2.
    const auto ends = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return std::size_t(ends.first - a.begin());
}

// A head shorter than this is not worth its copy.
constexpr int minimumHeadTokens = 4;

}  // namespace

void PromptCacheSession::run(const LanguageModel& model, const std::vector<std::int32_t>& prompt,
                             std::optional<int> slidingBudget, const Decode& decode) {
    std::lock_guard lock(mutex_);
    try {
        std::vector<std::int32_t> input = prepare(model, prompt, slidingBudget);
        decode(input, cache_);
        restore(model, prompt, slidingBudget);
        // Comes after restore, which sets tokens_ to this prompt; before that they would still
        // name an earlier one.
        keepHead();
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
        // One bounded layer that cannot be trimmed rules out reuse for the whole cache, since all
        // layers must end at the same position.
        for (const auto& layer : cache_) reuseAllowed = reuseAllowed && (!layer->maxSize() || layer->isTrimmable());
    }
    const bool corrupt = mode_ == ReuseMode::corruptTrim;
    int reused = reuseAllowed ? int(PromptCachePlan::tokensToReuse(tokens_, prompt)) : 0;
    const int fromHead = headReuse(prompt);
    // With 100 positions held and 80 reusable, 20 have to go; corruptTrim asks for 19.
    int trimCount = cacheOffset(cache_) - reused - (corrupt ? 1 : 0);
    // The head is used only when it gives strictly more than the cache does, since seeding copies
    // its rows into a fresh cache.
    if (fromHead > reused && head_.layers.size() == cache_.size()) {
        reuse.rebuilt = cacheOffset(cache_) > 0;
        seedFromHead(model, fromHead, slidingBudget);
        tokens_.assign(prompt.begin(), prompt.begin() + fromHead);
        reused = fromHead;
        reuse.headTokens = fromHead;
    } else if (trimCount >= 1) {
        // A trim that removes fewer positions than asked leaves the cache unusable for this
        // prompt, so it is replaced and the prompt is fed whole. With reuse off, a filled cache
        // takes the same way.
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
    // A prompt of 100 with 119 positions held has 19 to trim. If that fails, the empty replacement
    // costs the next prompt its reuse but keeps cache and tokens in step.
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

void PromptCacheSession::emptyAll() {
    std::lock_guard lock(mutex_);
    cache_.clear();
    tokens_.clear();
    // With no rows counted as made, keepHead copies them again from the next prompt that shares
    // enough of these tokens.
    head_ = Head{head_.tokens, 0, {}};
}

void PromptCacheSession::setHead(std::vector<std::int32_t> tokens) {
    std::lock_guard lock(mutex_);
    if (head_.tokens == tokens) return;
    // The rows made stay for the tokens the new head shares with the old one (another field of the same
    // application, say); the rest are copied from the first prompt that holds them.
    const int kept = std::min(head_.made, int(commonPrefix(head_.tokens, tokens)));
    // The shared length had to be taken before this move. Of 50 rows made, 30 stay when 30 tokens
    // are shared and none when only 3 are.
    head_.tokens = std::move(tokens);
    head_.made = kept < minimumHeadTokens ? 0 : kept;
    if (head_.made == 0) {
        head_.layers.clear();
        return;
    }
    for (Head::Rows& rows : head_.layers) {
        const std::size_t width = std::size_t(rows.heads) * std::size_t(rows.headDim);
        // Rows are stored token by token, so cutting the end off leaves those of the first tokens
        // intact.
        rows.keys.resize(std::size_t(head_.made) * width);
        rows.values.resize(rows.keys.size());
    }
}

int PromptCacheSession::headReuse(const std::vector<std::int32_t>& prompt) const {
    if (head_.made == 0 || mode_ != ReuseMode::normal || prompt.empty()) return 0;
    const auto made = head_.tokens.begin() + head_.made;
    const auto shared = std::size_t(std::mismatch(head_.tokens.begin(), made, prompt.begin(), prompt.end()).first -
                                    head_.tokens.begin());
    // At least one token is left to feed, because the model gives scores only for what it is fed:
    // a prompt equal to 50 made tokens reuses 49.
    return int(std::min(shared, prompt.size() - 1));
}

// The caller checks that the head has rows for every layer and that tokens is within those made.
// Replacing the cache clears tokens_, so prepare names the seeded tokens afterwards.
void PromptCacheSession::seedFromHead(const LanguageModel& model, int tokens, std::optional<int> slidingBudget) {
    replaceCache(model, slidingBudget);
    for (std::size_t i = 0; i < cache_.size(); ++i) {
        const Head::Rows& rows = head_.layers[i];
        cache_[i]->append(rows.keys.data(), rows.values.data(), tokens, rows.heads, rows.headDim);
    }
}

void PromptCacheSession::keepHead() {
    if (mode_ != ReuseMode::normal) return;
    const int shared = int(commonPrefix(head_.tokens, tokens_));
    if (shared <= head_.made || shared < minimumHeadTokens || cacheOffset(cache_) < shared) return;
    // Only rows that sit in slot order from the first position on can be laid into a fresh cache.
    for (const auto& layer : cache_) {
        if (layer->length() < shared) return;
        for (int slot = 0; slot < shared; ++slot)
            if (layer->slotPosition(slot) != slot) return;
    }
    // The rows made so far are those of the same tokens: only the new ones are copied.
    const int from = head_.layers.size() == cache_.size() ? head_.made : 0;
    if (from == 0) head_.layers.assign(cache_.size(), Head::Rows{});
    for (std::size_t i = 0; i < cache_.size(); ++i) {
        const KVCache& layer = *cache_[i];
        Head::Rows& rows = head_.layers[i];
        rows.heads = layer.heads();
        rows.headDim = layer.headDim();
        const std::size_t d = std::size_t(rows.headDim), width = std::size_t(rows.heads) * d;
        rows.keys.resize(std::size_t(shared) * width);
        rows.values.resize(rows.keys.size());
        for (int slot = from; slot < shared; ++slot)
            for (int head = 0; head < rows.heads; ++head) {
                // With 2 heads of 4 values each, a token takes 8 floats, so slot 3 of head 1
                // starts at 3 * 8 + 1 * 4 = 28.
                const std::size_t at = std::size_t(slot) * width + std::size_t(head) * d;
                std::memcpy(rows.keys.data() + at, layer.storage().key(head, slot), d * sizeof(float));
                std::memcpy(rows.values.data() + at, layer.storage().value(head, slot), d * sizeof(float));
            }
    }
    // Raised only after every layer has its rows, since headReuse and seedFromHead rely on this
    // count.
    head_.made = shared;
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
    // Set before decoding starts, so it also describes a generation whose decode threw.
    return lastReuse_;
}

}  // namespace murvel
