#include "LocalLM/Generation.hpp"

#include "LocalLM/Error.hpp"

#include <algorithm>
#include <chrono>

namespace murvel {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every position's logits of a checked pass, kept by the thread from one generation to the next and
// only grown: a fresh buffer per generation (megabytes, zeroed and faulted in page by page) cost a
// request's first checked pass up to 15 ms, more than the pass itself. Read only within the pass.
thread_local CountedVector<float> passLogits;

}  // namespace

Array LanguageModel::forward(std::span<const std::int32_t> tokens, KVCacheList& cache) {
    Array logits = allocateArray(Shape{1, vocabularySize()}, DType::float32);
    forward(tokens, cache, std::span<float>(logits.mutableData<float>(), std::size_t(vocabularySize())));
    return logits;
}

void LanguageModel::forwardAll(std::span<const std::int32_t> tokens, KVCacheList& cache, std::span<float> logits) {
    const std::size_t V = std::size_t(vocabularySize());
    if (logits.size() < tokens.size() * V) throw LocalLMError("no room for the logits of every position");
    for (std::size_t t = 0; t < tokens.size(); ++t) forward(tokens.subspan(t, 1), cache, logits.subspan(t * V, V));
}

TokenIterator::TokenIterator(std::span<const std::int32_t> input, LanguageModel& model, KVCacheList& cache,
                             const GenerateParameters& parameters, LogitProcessor* processor,
                             std::optional<Sampler> sampler, LogitObserver observer)
    : input_(input.begin(), input.end()),
      model_(model),
      cache_(cache),
      parameters_(parameters),
      processor_(processor),
      sampler_(sampler ? std::move(*sampler) : Sampler(parameters.sampling)),
      observer_(std::move(observer)),
      logits_(std::size_t(model.vocabularySize())),
      budget_(std::max(1, parameters.drafts.maxTokens)) {
    if (input_.empty()) throw LocalLMError("generation needs at least one input token");
    if (cache_.empty()) cache_ = model_.newCache();
    if (int(cache_.size()) != model_.layerCount())
        throw LocalLMError("the cache has " + std::to_string(cache_.size()) + " layers but the model has " +
                           std::to_string(model_.layerCount()));
    for (std::int32_t t : input_)
        if (t < 0 || t >= model_.vocabularySize())
            throw LocalLMError("token id " + std::to_string(t) + " is outside the vocabulary of " +
                               std::to_string(model_.vocabularySize()));
    // A step of 0 (or less) used to be replaced silently by the default: a caller's mistake is refused.
    if (parameters_.prefillStepSize < 1)
        throw LocalLMError("the prefill step size is " + std::to_string(parameters_.prefillStepSize) +
                           "; it must be at least 1");
    if (processor_) processor_->prompt(input_);
    // Only an arg-max choice is the same whichever pass computes the logits; a model that would run the
    // guesses one by one gains nothing.
    guessing_ = parameters_.drafts.maxTokens > 0 && !(parameters_.sampling.temperature > 0) &&
                model_.forwardsAllInOnePass();
    if (guessing_) {
        drafter_.setReference(parameters_.drafts.reference);
        sequence_ = parameters_.drafts.context;
        sequence_.insert(sequence_.end(), input_.begin(), input_.end());
    }
}

bool TokenIterator::prefill(const std::function<bool()>& isCancelled) {
    auto start = std::chrono::steady_clock::now();
    std::span<const std::int32_t> rest(input_);
    int step = parameters_.prefillStepSize;
    // Whole chunks of `step` while more than a chunk remains; the remainder gives the first logits.
    // A long prompt that a newer keystroke has made stale stops between its chunks.
    while (rest.size() > std::size_t(step)) {
        model_.forward(rest.first(std::size_t(step)), cache_, logits_);
        rest = rest.subspan(std::size_t(step));
        if (isCancelled && isCancelled()) {
            cancelled_ = true;
            promptTime_ = secondsSince(start);
            return false;
        }
    }
    model_.forward(rest, cache_, logits_);
    prefilled_ = true;
    promptTime_ = secondsSince(start);
    return true;
}

std::int32_t TokenIterator::sampleCurrent() {
    if (!observer_ && !processor_) return sampler_.sample(std::span<const float>(logits_));
    Array logits = Array::fromFloats(logits_, Shape{1, std::int64_t(logits_.size())});
    if (observer_) observer_(logits);
    std::int32_t token;
    if (processor_) {
        Array processed = processor_->process(logits);
        token = sampler_.sample(processed).itemInt();
    } else {
        token = sampler_.sample(std::span<const float>(logits_));
    }
    if (processor_) processor_->didSample(Array::fromInts({token}));
    return token;
}

bool TokenIterator::mayGuess() const {
    // A guess that is not taken is trimmed back off the cache.
    return guessing_ && canTrimPromptCache(cache_);
}

void TokenIterator::stepWithDrafts(const std::vector<std::int32_t>& guesses) {
    const std::size_t V = logits_.size();
    std::vector<std::int32_t> batch;
    batch.reserve(guesses.size() + 1);
    batch.push_back(last_);
    batch.insert(batch.end(), guesses.begin(), guesses.end());
    const std::size_t needed = batch.size() * V;
    if (passLogits.size() < needed) passLogits.resize(needed);
    const std::span<float> allLogits(passLogits.data(), needed);
    model_.forwardAll(batch, cache_, allLogits);
    // Position j's logits choose the token after batch[j], exactly as a step over batch[j] alone would;
    // the first choice that differs from the guess ends the pass, and is itself the right token.
    std::size_t used = 0;
    int taken = 0;
    while (used < batch.size()) {
        std::copy_n(allLogits.begin() + std::ptrdiff_t(used * V), V, logits_.begin());
        const std::int32_t chosen = sampleCurrent();
        ahead_.push_back(chosen);
        ++used;
        if (used == batch.size() || chosen != batch[used]) break;
        ++taken;
    }
    if (const int unused = int(batch.size() - used); unused > 0) trimPromptCache(cache_, unused);
    budget_.record(int(guesses.size()), taken);
    ++draftStatistics_.passes;
    draftStatistics_.guessed += int(guesses.size());
    draftStatistics_.taken += taken;
}

std::optional<std::int32_t> TokenIterator::next(const std::function<bool()>& isCancelled) {
    if (produced_ >= parameters_.maxTokens || cancelled_) return std::nullopt;
    if (!ahead_.empty()) {
        last_ = ahead_.front();
        ahead_.pop_front();
    } else if (!prefilled_) {
        if (!prefill(isCancelled)) return std::nullopt;
        last_ = sampleCurrent();
    } else {
        std::vector<std::int32_t> guesses;
        if (produced_ >= parameters_.drafts.plainFirst && mayGuess()) {
            // Never more than the tokens still allowed after this one.
            const int room = std::min(budget_.lengthNow(), parameters_.maxTokens - produced_ - 1);
            if (room > 0) guesses = drafter_.draft(sequence_, room);
        }
        if (guesses.empty()) {
            model_.forward(std::span<const std::int32_t>(&last_, 1), cache_, logits_);
            last_ = sampleCurrent();
        } else {
            stepWithDrafts(guesses);
            last_ = ahead_.front();
            ahead_.pop_front();
        }
    }
    if (guessing_) sequence_.push_back(last_);
    ++produced_;
    return last_;
}

GenerationResult generate(TokenIterator& iterator, const std::set<std::int32_t>& endOfSequence,
                          const TokenCallback& onToken, const CancellationCheck& isCancelled) {
    GenerationResult result;
    result.promptTokenCount = iterator.promptTokenCount();
    auto start = std::chrono::steady_clock::now();
    bool first = true;
    std::chrono::steady_clock::time_point generateStart = start;
    while (true) {
        if (isCancelled && isCancelled()) {
            result.stopReason = StopReason::cancelled;
            break;
        }
        std::optional<std::int32_t> token = iterator.next(isCancelled);
        if (iterator.cancelled()) {
            result.stopReason = StopReason::cancelled;
            break;
        }
        if (first) {
            generateStart = std::chrono::steady_clock::now();
            first = false;
        }
        if (!token) {
            result.stopReason = StopReason::maxTokens;
            break;
        }
        if (endOfSequence.count(*token)) {
            result.stopReason = StopReason::endOfSequence;
            break;
        }
        result.tokens.push_back(*token);
        if (onToken && onToken(result.tokens) == GenerateDisposition::stop) {
            result.stopReason = StopReason::callback;
            break;
        }
    }
    result.promptTime = iterator.promptTime();
    result.generateTime = first ? 0 : secondsSince(generateStart);
    return result;
}

}  // namespace murvel
