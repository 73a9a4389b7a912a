/*
 * Runs generations and keeps the model's retained prompt state usable between them. The generate
 * variants differ in how they make tokens, in whether they may wait for a load and in progress
 * reporting; they all end in generateReusingCache. That method counts the generation, obtains the
 * model, then tokenizes and decodes as one block under modelAccess_, with session_ deciding how
 * much of the prompt must be fed. Settings such as promptHead_ and prefillStep_ are written on
 * executor_ and read there as a snapshot before the model work starts, so a later change applies
 * to the next generation.
 */
#include "ModelRuntime/ModelRuntime.hpp"

#include "ModelRuntime/DecodeLoop.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

// The runtime's generation: the entry points, the prompt tokens and one generation's way through
// the retained prompt cache and the decode loop.

namespace murvel {

namespace {

// Keeps the count honest on every way out of a generation.
struct Decrement {
    // Calling an empty std::function throws, and a throw out of a destructor ends the process,
    // hence the test below.
    std::function<void()> action;
    ~Decrement() {
        if (action) action();
    }
};

// Raw prompts and assembled prompts both reach the model as plain text.
const std::string& modelText(const GenerationRequest& request) {
    // The raw text is dereferenced unchecked, so a request without an assembled prompt must carry
    // it. Callers take requests with chat parts elsewhere first.
    if (auto assembled = request.assembledPrompt()) return assembled->text;
    return *request.promptText();
}

}  // namespace

// MARK: - Prompt cache

void ModelRuntime::setUsesStockSlidingCache(bool uses) {
    // Cached layers keep the window they were built with, so the flag and the flush go together in
    // one executor step. The next generation then builds its cache with the budget
    // slidingBudgetNow() gives for the new flag.
    executor_.sync([&] {
        usesStockSlidingCache_ = uses;
        session_.emptyAll();
    });
}

void ModelRuntime::setRetainedHead(const std::string& text) {
    // The text is captured by value because the posted block may outlive the caller's string.
    // Tokenizing waits for encodeHead, which has a model at hand.
    executor_.post([this, text] { promptHead_ = text; });
}

void ModelRuntime::setPrefillStep(std::optional<int> step) {
    // Zero and negative steps are stored as no value, so the next generation falls back to
    // defaultPrefillStep.
    executor_.sync([&] { prefillStep_ = step && *step > 0 ? step : std::nullopt; });
}

void ModelRuntime::setCacheReuseMode(PromptCacheSession::ReuseMode mode) {
    // The session's own lock guards the mode. A generation holds that lock for its whole run, so
    // this call waits for it and the mode applies from the next one.
    session_.setReuseMode(mode);
}

void ModelRuntime::resetRetainedCache() noexcept {
    try {
        executor_.sync([this] {
            // With a generation in flight, empty() would wait for the session's lock while
            // occupying the executor, so the reset is dropped instead of delayed.
            if (generationsInFlight_ > 0) return;
            session_.empty();
        });
    } catch (...) {
    }
}

std::vector<ModelRuntime::CacheLayerInfo> ModelRuntime::cacheDiagnostics() {
    return executor_.sync([this] { return session_.diagnostics(); });
}

std::optional<ModelRuntime::CacheReuse> ModelRuntime::lastCacheReuse() {
    return session_.lastReuse();
}

std::optional<int> ModelRuntime::tokenCount(std::string_view text) {
    // Counts only with a model already loaded and never starts a load. The same addsBOS flag as in
    // rawTokens makes the count match what a raw prompt of this text takes.
    Loaded loaded = executor_.sync([this] { return container_; });
    if (!loaded) return std::nullopt;
    std::string copy(text);
    return modelAccess_.sync([&] { return int(loaded->tokenizer->encode(copy, choice_.addsBOS).size()); });
}

const std::vector<std::int32_t>& ModelRuntime::encodeHead(const LoadedModel& model, const std::string& head) {
    // The tokens are remembered per text and model, since each generation asks for them. Both
    // callers hold modelAccess_, which is what guards these members.
    if (head == encodedHead_ && headModel_ == model.model.get()) return headTokens_;
    // Rows made with another model are no use, whatever the tokens.
    if (headModel_ != model.model.get()) session_.setHead({});
    headTokens_ = head.empty() ? std::vector<std::int32_t>() : rawTokens(model, head);
    // No prompt keeps more of a persona prompt than its section's most; a longer head would only cost.
    if (headTokens_.size() > std::size_t(maxHeadTokens)) headTokens_.resize(std::size_t(maxHeadTokens));
    session_.setHead(headTokens_);
    // The key is written last: if the tokenizer throws, the old key stays and the next call with
    // this head tries again.
    encodedHead_ = head;
    headModel_ = model.model.get();
    return headTokens_;
}

void ModelRuntime::warmPromptHead(const LoadedModel& loaded) {
    // Before the load is applied, so no generation can run yet; it only saves later prompts time.
    try {
        auto [head, slidingBudget] = executor_.sync([&] { return std::pair(promptHead_, slidingBudgetNow()); });
        if (head.empty()) return;
        modelAccess_.sync([&] {
            const std::vector<std::int32_t>& tokens = encodeHead(loaded, head);
            if (tokens.empty()) return;
            // The forward pass needs somewhere to write its scores, but nothing reads them: the
            // rows left in the cache are the result.
            std::vector<float> logits(std::size_t(loaded.model->vocabularySize()));
            // The head itself is the prompt and no token is generated, so restore has nothing to
            // trim and keepHead can copy the head's rows, given normal reuse and at least four
            // tokens.
            session_.run(*loaded.model, tokens, slidingBudget,
                         [&](const std::vector<std::int32_t>& input, KVCacheList& cache) {
                             loaded.model->forward(input, cache, logits);
                         });
        });
    } catch (...) {
    }
}

// Call it on the executor, where the flag is written. No value means the windows from the model's
// newCache() stay as they are.
std::optional<int> ModelRuntime::slidingBudgetNow() const {
    if (slidingWindowEnforcedByMask(choice_.family) && !usesStockSlidingCache_) return slidingWindowBudget;
    return std::nullopt;
}

// MARK: - Generation

std::vector<std::int32_t> ModelRuntime::rawTokens(const LoadedModel& loaded, const std::string& text) const {
    return loaded.tokenizer->encode(text, choice_.addsBOS);
}

std::vector<std::int32_t> ModelRuntime::partsTokens(const LoadedModel& loaded,
                                                    const CompletionPrompt::PromptParts& parts) const {
    nlohmann::json messages = nlohmann::json::array({
        {{"role", "system"}, {"content", parts.system}},
        {{"role", "user"}, {"content", parts.user}},
    });
    std::vector<std::int32_t> tokens;
    try {
        tokens = loaded.tokenizer->applyChatTemplate(messages);
    } catch (const std::exception&) {
        // Without a usable chat template the parts become plain text: system "S" and user "U" give
        // "S", a blank line, "U" and a line break.
        tokens = loaded.tokenizer->encode(parts.system + "\n\n" + parts.user + "\n", true);
    }
    // The prefix goes in after the template's tokens so that the model continues from it. It is
    // encoded with the flag off, as a beginning token has no place in mid-sequence.
    auto prefix = loaded.tokenizer->encode(parts.prefix, false);
    tokens.insert(tokens.end(), prefix.begin(), prefix.end());
    return tokens;
}

std::optional<GenerationOutput> ModelRuntime::generateReusingCache(bool onlyIfResident, const GenerationConfig& config,
                                                                   const ProgressHandler& onProgress,
                                                                   const CancellationToken& cancellation,
                                                                   const TokenBuilder& buildTokens) {
    bool started = executor_.sync([&] {
        if (onlyIfResident && !container_) {
            // A recent failure holds back the next load: after one at 100 with a backoff of 30,
            // calls before 130 return without starting another. No counter has been raised yet on
            // this path.
            double now = clock_->now();
            if (!lastFailure_ || now - *lastFailure_ >= failureBackoff) beginWarm();
            return false;
        }
        ++engineBusy_;
        ++generationsInFlight_;
        return true;
    });
    if (!started) return std::nullopt;

    // Declared before finish because locals are destroyed in reverse order and the action still
    // reads it. It stays false when ensureLoaded throws, so a failed load schedules no idle check.
    bool loadedOK = false;
    Decrement finish{[&] {
        executor_.sync([&] {
            // A failed generation on a loaded model still starts the idle period.
            if (loadedOK) scheduleIdleCheck();
            generationsInFlight_ = std::max(0, generationsInFlight_ - 1);
            engineBusy_ = std::max(0, engineBusy_ - 1);
        });
    }};

    Loaded loaded = ensureLoaded();
    loadedOK = true;
    auto [slidingBudget, prefillStep, head] = executor_.sync([&] {
        lastUsed_ = clock_->now();
        return std::tuple(slidingBudgetNow(), prefillStep_.value_or(defaultPrefillStep), promptHead_);
    });

    DecodeLoop loop(config, prefillStep, onProgress, cancellation);
    modelAccess_.sync([&] {
        const LoadedModel& model = *loaded;
        // This must come before run: setHead takes the session's lock, which run holds while it
        // decodes, and that lock is not recursive.
        encodeHead(model, head);
        std::vector<std::int32_t> tokens = buildTokens(model);
        session_.run(*model.model, tokens, slidingBudget,
                     [&](const std::vector<std::int32_t>& input, KVCacheList& cache) {
                         // The first source is the part of the prompt the cache already holds: of
                         // 100 tokens with 12 left to feed, the first 88. The second is the
                         // previous sequence, given up here and set again after the run.
                         loop.setDraftSources(std::vector<std::int32_t>(tokens.begin(), tokens.end() - std::ptrdiff_t(input.size())),
                                              std::move(previousSequence_));
                         loop.run(*model.model, *model.tokenizer, model.endOfSequence, input, cache);
                     });
        // The callback reads tokens by reference, so they are moved only once run has returned. A
        // prompt of 100 and 20 generated tokens leave 120 for the next generation to draft from.
        previousSequence_ = std::move(tokens);
        previousSequence_.insert(previousSequence_.end(), loop.tokens().begin(), loop.tokens().end());
    });
    return loop.output();
}

GenerationOutput ModelRuntime::generate(const std::string& prompt, const GenerationConfig& config,
                                        const ProgressHandler& onProgress, const CancellationToken& cancellation) {
    // The dereference holds because an empty result comes only from the onlyIfResident path, which
    // is off here.
    return *generateReusingCache(false, config, onProgress, cancellation,
                                 [&](const LoadedModel& loaded) { return rawTokens(loaded, prompt); });
}

GenerationOutput ModelRuntime::generate(const CompletionPrompt::PromptParts& parts, const GenerationConfig& config,
                                        const CancellationToken& cancellation) {
    return *generateReusingCache(false, config, nullptr, cancellation,
                                 [&](const LoadedModel& loaded) { return partsTokens(loaded, parts); });
}

std::optional<GenerationOutput> ModelRuntime::generateIfReady(const std::string& prompt, const GenerationConfig& config,
                                                              const ProgressHandler& onProgress,
                                                              const CancellationToken& cancellation) {
    // An empty result means that no model was resident, not that generation failed; failures
    // arrive as exceptions.
    return generateReusingCache(true, config, onProgress, cancellation,
                                [&](const LoadedModel& loaded) { return rawTokens(loaded, prompt); });
}

std::optional<GenerationOutput> ModelRuntime::generateIfReady(const CompletionPrompt::PromptParts& parts,
                                                              const GenerationConfig& config,
                                                              const CancellationToken& cancellation) {
    return generateReusingCache(true, config, nullptr, cancellation,
                                [&](const LoadedModel& loaded) { return partsTokens(loaded, parts); });
}

GenerationOutput ModelRuntime::generateOutput(const GenerationRequest& request, const GenerationConfig& config,
                                              const CancellationToken& cancellation) {
    // Chat parts take precedence over text, since only they go through the chat template.
    if (auto parts = request.promptParts()) return generate(*parts, config, cancellation);
    return generate(modelText(request), config, nullptr, cancellation);
}

std::optional<GenerationOutput> ModelRuntime::generateOutputIfReady(const GenerationRequest& request,
                                                                    const GenerationConfig& config,
                                                                    const CancellationToken& cancellation) {
    if (auto parts = request.promptParts()) return generateIfReady(*parts, config, cancellation);
    return generateIfReady(modelText(request), config, nullptr, cancellation);
}

std::optional<GenerationOutput> ModelRuntime::generateOutputIfReadyStreaming(const GenerationRequest& request,
                                                                             const GenerationConfig& config,
                                                                             const ProgressHandler& onProgress,
                                                                             const CancellationToken& cancellation) {
    // Chat parts report no progress.
    if (auto parts = request.promptParts()) return generateIfReady(*parts, config, cancellation);
    return generateIfReady(modelText(request), config, onProgress, cancellation);
}

}  // namespace murvel
