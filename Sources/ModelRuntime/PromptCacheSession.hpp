#pragma once

#include "LocalLM/KVCache.hpp"
#include "LocalLM/LanguageModel.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace murvel {

// The prompt cache kept between generations: the model's KV cache and the prompt tokens it holds.
// Each generation reuses the longest common prefix with the previous prompt, trims the rest and
// feeds only the new tail; afterwards the generated tokens are trimmed back off so the cache holds
// exactly the prompt again. Thread-safe: one generation at a time holds the session.
class PromptCacheSession {
public:
    struct LayerInfo {
        std::string kind;
        int offset = 0;
        std::optional<int> maxSize;
        bool operator==(const LayerInfo&) const = default;
    };

    // How the last generation used the retained prompt cache.
    struct Reuse {
        int promptTokens = 0;   // |T|
        int reusedTokens = 0;   // kept from the previous prompt
        int trimmedTokens = 0;  // removed from the cache before feeding
        int fedTokens = 0;      // fed to the model as the prompt
        bool rebuilt = false;   // the cache was replaced by a fresh one
        bool operator==(const Reuse&) const = default;
    };

    // How generations use the retained cache. Only the self-test and tests choose anything but `normal`:
    // `off` feeds every prompt whole; `corruptTrim` trims one token too few, a fault the self-test must notice.
    enum class ReuseMode { normal, off, corruptTrim };

    // Extends `cache` by feeding `input` and generating; the cache already holds the prompt's
    // reused prefix.
    using Decode = std::function<void(const std::vector<std::int32_t>& input, KVCacheList& cache)>;

    // Prepares the cache for `prompt`, runs `decode` on it and restores the cache to the prompt.
    // Sliding-window layers wider than `slidingBudget` are narrowed to it in every fresh cache.
    // An exception from `decode` empties the session and is rethrown.
    void run(const LanguageModel& model, const std::vector<std::int32_t>& prompt, std::optional<int> slidingBudget,
             const Decode& decode);

    void empty();
    void setReuseMode(ReuseMode mode);
    std::vector<LayerInfo> diagnostics();
    std::optional<Reuse> lastReuse();

private:
    // The tail of `prompt` to feed after reusing what the cache holds.
    std::vector<std::int32_t> prepare(const LanguageModel& model, const std::vector<std::int32_t>& prompt,
                                      std::optional<int> slidingBudget);
    // Trims the generated tokens back off (a cache that cannot be trimmed is replaced); a cache that holds
    // only part of the prompt, its generation cancelled between chunks, keeps that part.
    void restore(const LanguageModel& model, const std::vector<std::int32_t>& prompt, std::optional<int> slidingBudget);
    void replaceCache(const LanguageModel& model, std::optional<int> slidingBudget);

    std::mutex mutex_;
    KVCacheList cache_;
    std::vector<std::int32_t> tokens_;
    std::optional<Reuse> lastReuse_;
    ReuseMode mode_ = ReuseMode::normal;
};

}  // namespace murvel
