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
        int headTokens = 0;     // of the reused ones, taken from the prompt head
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

    // Empties the retained cache; the prompt head stays.
    void empty();
    // Forgets the prompt head's rows too (an unload, or other windows); they are made again from its tokens.
    void emptyAll();
    // The tokens the coming prompts begin with (the template's opening, the persona prompt, the field's
    // details: all before the typed text). Their keys and values are copied out of the first generation
    // whose prompt shares them and kept apart from the retained cache: a prompt that shares more of them
    // than of what the cache holds (an emptied cache, or one another request filled) starts from them
    // instead of feeding them again. A new head keeps the rows of the tokens it shares with the old one.
    // A token's rows depend only on the tokens before it, so the results are those of feeding the prompt
    // whole.
    void setHead(std::vector<std::int32_t> tokens);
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
    // Copies the head's rows out of the cache once it holds a prompt that shares more of the head than
    // the rows made so far.
    void keepHead();
    // Tokens of `prompt` the head can give (at most |prompt| - 1, like any reuse); 0 without rows.
    int headReuse(const std::vector<std::int32_t>& prompt) const;
    // A fresh cache holding the head's first `tokens` rows.
    void seedFromHead(const LanguageModel& model, int tokens, std::optional<int> slidingBudget);

    // The prompt head: its tokens and, for the first `made` of them, each cache entry's keys and values
    // token by token ([made][heads][headDim]).
    struct Head {
        std::vector<std::int32_t> tokens;  // as set
        int made = 0;
        struct Rows {
            int heads = 0, headDim = 0;
            std::vector<float> keys, values;
        };
        std::vector<Rows> layers;
    };

    std::mutex mutex_;
    KVCacheList cache_;
    std::vector<std::int32_t> tokens_;
    std::optional<Reuse> lastReuse_;
    ReuseMode mode_ = ReuseMode::normal;
    Head head_;
};

}  // namespace murvel
