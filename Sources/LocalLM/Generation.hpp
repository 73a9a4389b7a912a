#pragma once

#include "LocalLM/KVCache.hpp"
#include "LocalLM/LanguageModel.hpp"
#include "LocalLM/Memory.hpp"
#include "LocalLM/Sampling.hpp"
#include "LocalLM/Speculation.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace murvel {

// Guessed tokens checked in one pass (greedy sampling on a model that runs several tokens as one pass
// only): the model's choice at each position is taken as without guesses, so the tokens are the same.
struct DraftParameters {
    static constexpr int defaultMaxTokens = 8;
    // 0: no guesses.
    int maxTokens = 0;
    // The tokens the cache holds before the input (the prompt's reused part), searched with it.
    std::vector<std::int32_t> context;
    // Another sequence to search first, e.g. the previous request's prompt and generated tokens.
    std::vector<std::int32_t> reference;
};

// How guessing went in one generation.
struct DraftStatistics {
    int passes = 0;   // passes that checked guesses
    int guessed = 0;  // tokens guessed in them
    int taken = 0;    // guesses the model agreed with
};

struct GenerateParameters {
    static constexpr int defaultPrefillStepSize = 512;
    int maxTokens = 256;
    int prefillStepSize = defaultPrefillStepSize;
    SamplingParameters sampling;
    DraftParameters drafts;
};

// Sees each step's logits [1, V] before any processor (penalties) touches them.
using LogitObserver = std::function<void(const Array& logits)>;

// Feeds the input into the model (in chunks of at most prefillStepSize tokens, the last chunk giving
// the first logits) and then yields one sampled token per call, extending the caller's cache.
class TokenIterator {
public:
    // Throws LocalLMError for an empty input or a cache list that does not fit the model.
    TokenIterator(std::span<const std::int32_t> input, LanguageModel& model, KVCacheList& cache,
                  const GenerateParameters& parameters, LogitProcessor* processor = nullptr,
                  std::optional<Sampler> sampler = std::nullopt, LogitObserver observer = {});

    // The next token, or nothing after maxTokens tokens. `isCancelled` is also asked between the prompt's
    // chunks; when it holds there, nothing is returned and cancelled() is true (the cache then holds the
    // chunks fed so far).
    std::optional<std::int32_t> next(const std::function<bool()>& isCancelled = {});
    bool cancelled() const { return cancelled_; }
    // Seconds the prompt took (set by the first next()).
    double promptTime() const { return promptTime_; }
    int promptTokenCount() const { return int(input_.size()); }
    const DraftStatistics& draftStatistics() const { return draftStatistics_; }

private:
    // False when cancelled between chunks.
    bool prefill(const std::function<bool()>& isCancelled);
    std::int32_t sampleCurrent();
    // One pass over the last token and guesses that follow it; queues every token the model chose in it.
    void stepWithDrafts(const std::vector<std::int32_t>& guesses);
    bool mayGuess() const;

    std::vector<std::int32_t> input_;
    LanguageModel& model_;
    KVCacheList& cache_;
    GenerateParameters parameters_;
    LogitProcessor* processor_;
    Sampler sampler_;
    LogitObserver observer_;
    CountedVector<float> logits_;
    bool prefilled_ = false;
    bool cancelled_ = false;
    int produced_ = 0;
    std::int32_t last_ = 0;
    double promptTime_ = 0;
    // Guessing: the whole sequence so far (context, input, generated), the tokens chosen ahead in the
    // last pass and not yet returned, and every position's logits of that pass.
    TokenDrafter drafter_;
    DraftBudget budget_;
    bool guessing_ = false;
    std::vector<std::int32_t> sequence_;
    std::deque<std::int32_t> ahead_;
    CountedVector<float> allLogits_;
    DraftStatistics draftStatistics_;
};

enum class GenerateDisposition { more, stop };
enum class StopReason { endOfSequence, maxTokens, callback, cancelled };

struct GenerationResult {
    // Generated ids; an end-of-sequence token is not among them.
    std::vector<std::int32_t> tokens;
    double promptTime = 0;
    double generateTime = 0;
    int promptTokenCount = 0;
    StopReason stopReason = StopReason::maxTokens;
};

// Called after each generated token with all ids so far; answers whether to go on.
using TokenCallback = std::function<GenerateDisposition(const std::vector<std::int32_t>& tokens)>;
// Asked before each step; true ends the loop as if a stop had been reached.
using CancellationCheck = std::function<bool()>;

// Runs the iterator until an end-of-sequence id, maxTokens, the callback's stop or cancellation.
GenerationResult generate(TokenIterator& iterator, const std::set<std::int32_t>& endOfSequence,
                          const TokenCallback& onToken = {}, const CancellationCheck& isCancelled = {});

}  // namespace murvel
