#include "ModelRuntime/ModelRuntime.hpp"

#include "ModelRuntime/HubDownloader.hpp"
#include "ModelRuntime/LogprobRecorder.hpp"
#include "LocalLM/Generation.hpp"
#include "LocalLM/Memory.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "MurvelCore/GenerationStop.hpp"
#include "MurvelCore/PromptCachePlan.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace murvel {

namespace {

std::atomic<int> prefillOverride{0};

const std::vector<std::string>& modelFilePatterns() {
    static const std::vector<std::string> patterns = {"*.safetensors", "*.json", "*.jinja"};
    return patterns;
}

std::string cacheReuseSetting() {
    const char* value = std::getenv("MURVEL_CACHE_REUSE");
    return value ? value : "";
}

// Keeps the count honest on every way out of a generation.
struct Decrement {
    std::function<void()> action;
    ~Decrement() {
        if (action) action();
    }
};

// Raw prompts and assembled prompts both reach the model as plain text.
const std::string& modelText(const GenerationRequest& request) {
    if (auto assembled = request.assembledPrompt()) return assembled->text;
    return *request.promptText();
}

}  // namespace

ModelRuntime::ModelRuntime(ModelChoice choice, const std::filesystem::path& downloadBase, double idleUnload)
    : ModelRuntime(std::move(choice), downloadBase, idleUnload, Parts{}) {}

ModelRuntime::ModelRuntime(ModelChoice choice, const std::filesystem::path& downloadBase, double idleUnload,
                           Parts parts)
    : choice_(std::move(choice)),
      downloader_(parts.downloader ? std::move(parts.downloader) : std::make_shared<HubDownloader>(downloadBase)),
      tokenizerLoader_(parts.tokenizerLoader ? std::move(parts.tokenizerLoader)
                                             : std::make_shared<HuggingFaceTokenizerLoader>()),
      clock_(parts.clock ? std::move(parts.clock) : std::make_shared<SystemRuntimeClock>()),
      idleUnload_(idleUnload),
      lastUsed_(clock_->now()) {}

ModelRuntime::~ModelRuntime() {
    {
        std::lock_guard lock(timerMutex_);
        timerStopping_ = true;
    }
    clock_->wake();
    // A load in flight finishes first; its result is applied and then dropped with the runtime.
    std::thread load = executor_.sync([this] { return std::move(loadThread_); });
    if (load.joinable()) load.join();
    executor_.sync([this] {
        container_.reset();
        std::lock_guard lock(boxMutex_);
        box_.empty();
    });
    std::thread timer;
    {
        std::lock_guard lock(timerMutex_);
        timer = std::move(idleTimer_);
    }
    if (timer.joinable()) timer.join();
}

// MARK: - State

ModelRuntime::State ModelRuntime::state() {
    return executor_.sync([this] { return state_; });
}

bool ModelRuntime::isResident() {
    return executor_.sync([this] { return container_ != nullptr; });
}

void ModelRuntime::setState(State state) {
    if (state_ == state) return;
    state_ = std::move(state);
    if (stateObserver_) stateObserver_(state_);
}

void ModelRuntime::setStateObserver(StateObserver observer) {
    executor_.sync([&] {
        stateObserver_ = std::move(observer);
        if (stateObserver_) stateObserver_(state_);
    });
}

ModelRuntime::EngineMemory ModelRuntime::engineMemory() {
    return executor_.sync([this] {
        if (engineBusy_ > 0) return lastEngineMemory_;
        MemorySnapshot memory = memorySnapshot();
        lastEngineMemory_ = {memory.activeBytes, memory.cacheBytes, memory.peakBytes};
        return lastEngineMemory_;
    });
}

std::uint64_t ModelRuntime::bufferCacheLimit(std::int64_t approxDownloadMB) {
    std::uint64_t mb = std::uint64_t(std::max<std::int64_t>(0, approxDownloadMB));
    return std::max<std::uint64_t>((mb << 20) + (512ull << 20), 1536ull << 20);
}

std::string ModelRuntime::shortMessage(const std::exception& error) {
    if (auto hub = dynamic_cast<const HubError*>(&error); hub && hub->kind() == HubError::Kind::network) {
        return "network unavailable";
    }
    return error.what();
}

void ModelRuntime::setPrefillStepOverride(std::optional<int> step) {
    prefillOverride = step.value_or(0);
}

std::optional<int> ModelRuntime::prefillStepOverride() {
    int step = prefillOverride.load();
    return step > 0 ? std::optional<int>(step) : std::nullopt;
}

// MARK: - Loading

ModelRuntime::Loaded ModelRuntime::loadModel(const ModelChoice& choice, const ModelDownloader& downloader,
                                             const TokenizerLoader& tokenizerLoader,
                                             const ModelDownloader::Progress& progress) {
    setCacheLimit(bufferCacheLimit(choice.approxDownloadMB));
    auto folder = downloader.download(choice.id, std::string("main"), modelFilePatterns(), false, progress);
    auto loaded = std::make_shared<LoadedModel>();
    loaded->model = murvel::loadModel(folder);
    loaded->tokenizer = tokenizerLoader.load(folder);
    for (int id : loaded->model->config().eosTokenIds) loaded->endOfSequence.insert(id);
    if (auto eos = loaded->tokenizer->eosToken()) {
        if (auto id = loaded->tokenizer->convertTokenToId(*eos)) loaded->endOfSequence.insert(*id);
    }
    return loaded;
}

void ModelRuntime::startLoadIfNeeded() {
    if (container_ || loadTask_) return;
    if (loadThread_.joinable()) loadThread_.join();  // the previous load has ended: its result was applied
    std::uint64_t id = ++loadID_;
    loadFraction_ = -1;
    loadPromise_ = std::make_shared<std::promise<Loaded>>();
    loadTask_ = loadPromise_->get_future().share();
    loadThread_ = std::thread([this, id, choice = choice_, downloader = downloader_, loader = tokenizerLoader_] {
        Loaded loaded;
        std::exception_ptr error;
        try {
            loaded = loadModel(choice, *downloader, *loader, [this, id](const HubProgress& progress) {
                double fraction = progress.fraction();
                executor_.post([this, id, fraction] { applyProgress(id, fraction); });
            });
        } catch (...) {
            error = std::current_exception();
        }
        executor_.post([this, id, loaded, error] { finishLoad(id, loaded, error); });
    });
}

void ModelRuntime::applyProgress(std::uint64_t loadID, double fraction) {
    // A report that arrives after its load ended, or that would move the bar back, is stale.
    if (!loadTask_ || loadID != loadID_ || fraction <= loadFraction_) return;
    loadFraction_ = fraction;
    setState(State::downloading(fraction));
}

void ModelRuntime::finishLoad(std::uint64_t loadID, Loaded loaded, std::exception_ptr error) {
    if (loadID != loadID_) return;
    auto promise = std::move(loadPromise_);
    loadTask_.reset();
    engineBusy_ = std::max(0, engineBusy_ - warmWaiters_);
    warmWaiters_ = 0;
    if (!error) {
        container_ = loaded;
        lastFailure_.reset();
        setState(State::ready());
        scheduleIdleCheck();
        promise->set_value(std::move(loaded));
        return;
    }
    lastFailure_ = clock_->now();
    std::string message = "the model could not be loaded";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = shortMessage(e);
    } catch (...) {
    }
    setState(State::failed(message));
    promise->set_exception(error);
}

ModelRuntime::Loaded ModelRuntime::ensureLoaded() {
    auto [loaded, task] = executor_.sync([this] {
        lastUsed_ = clock_->now();
        if (container_) return std::pair<Loaded, std::optional<std::shared_future<Loaded>>>(container_, std::nullopt);
        startLoadIfNeeded();
        return std::pair<Loaded, std::optional<std::shared_future<Loaded>>>(nullptr, loadTask_);
    });
    if (loaded) return loaded;
    return task->get();
}

void ModelRuntime::beginWarm() {
    lastUsed_ = clock_->now();
    if (container_) return;
    ++engineBusy_;
    ++warmWaiters_;
    startLoadIfNeeded();
}

void ModelRuntime::warm() {
    executor_.post([this] { beginWarm(); });
}

// MARK: - Unloading

void ModelRuntime::unload() {
    if (!container_ || generationsInFlight_ > 0) return;
    container_.reset();
    {
        std::lock_guard lock(boxMutex_);
        box_.empty();
    }
    clearCache();
    {
        std::lock_guard lock(timerMutex_);
        idleDeadline_.reset();
    }
    clock_->wake();
    setState(State::idle());
}

void ModelRuntime::unloadNow() {
    executor_.sync([this] { unload(); });
}

void ModelRuntime::scheduleIdleCheck() {
    {
        std::lock_guard lock(timerMutex_);
        if (timerStopping_) return;
        idleDeadline_ = lastUsed_ + idleUnload_;
        if (!idleTimer_.joinable()) idleTimer_ = std::thread([this] { idleTimerLoop(); });
    }
    clock_->wake();
}

void ModelRuntime::idleTimerLoop() {
    for (;;) {
        std::optional<double> deadline;
        {
            std::lock_guard lock(timerMutex_);
            if (timerStopping_) return;
            deadline = idleDeadline_;
        }
        if (deadline && clock_->now() >= *deadline) {
            {
                std::lock_guard lock(timerMutex_);
                if (idleDeadline_ == deadline) idleDeadline_.reset();
            }
            executor_.post([this] { idleCheck(); });
            continue;
        }
        clock_->sleepUntil(deadline.value_or(std::numeric_limits<double>::infinity()), [&] {
            std::lock_guard lock(timerMutex_);
            return timerStopping_ || idleDeadline_ != deadline;
        });
    }
}

void ModelRuntime::idleCheck() {
    if (!container_) return;
    double remaining = idleUnload_ - (clock_->now() - lastUsed_);
    if (remaining > 0) {
        scheduleIdleCheck();  // used meanwhile: wait out the rest of the new period
        return;
    }
    // During a generation this does nothing; the generation schedules the next check.
    unload();
}

// MARK: - Prompt cache

void ModelRuntime::setUsesStockSlidingCache(bool uses) {
    executor_.sync([&] {
        usesStockSlidingCache_ = uses;
        std::lock_guard lock(boxMutex_);
        box_.empty();
    });
}

void ModelRuntime::resetRetainedCache() noexcept {
    try {
        executor_.sync([this] {
            if (generationsInFlight_ > 0) return;
            std::lock_guard lock(boxMutex_);
            box_.empty();
        });
    } catch (...) {
    }
}

std::vector<ModelRuntime::CacheLayerInfo> ModelRuntime::cacheDiagnostics() {
    return executor_.sync([this] {
        std::lock_guard lock(boxMutex_);
        std::vector<CacheLayerInfo> rows;
        for (const auto& layer : box_.cache) rows.push_back({layer->kindName(), layer->offset(), layer->maxSize()});
        return rows;
    });
}

std::optional<ModelRuntime::CacheReuse> ModelRuntime::lastCacheReuse() {
    std::lock_guard lock(boxMutex_);
    return lastCacheReuse_;
}

KVCacheList ModelRuntime::makeCache(const LanguageModel& model, std::optional<int> slidingBudget) const {
    KVCacheList cache = model.newCache();
    if (!slidingBudget) return cache;
    for (auto& layer : cache) {
        auto window = layer->window();
        if (!window || *window >= *slidingBudget || !layer->canSetWindow()) continue;
        layer->setWindow(*slidingBudget);
    }
    return cache;
}

std::optional<int> ModelRuntime::tokenCount(std::string_view text) {
    Loaded loaded = executor_.sync([this] { return container_; });
    if (!loaded) return std::nullopt;
    std::string copy(text);
    return modelAccess_.sync([&] { return int(loaded->tokenizer->encode(copy, choice_.addsBOS).size()); });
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
        tokens = loaded.tokenizer->encode(parts.system + "\n\n" + parts.user + "\n", true);
    }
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
            double now = clock_->now();
            if (!lastFailure_ || now - *lastFailure_ >= failureBackoff) beginWarm();
            return false;
        }
        ++engineBusy_;
        ++generationsInFlight_;
        return true;
    });
    if (!started) return std::nullopt;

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
    auto [slidingBudget, prefillStep] = executor_.sync([&] {
        lastUsed_ = clock_->now();
        std::optional<int> budget;
        if (slidingWindowEnforcedByMask(choice_.family) && !usesStockSlidingCache_) budget = slidingWindowBudget;
        return std::pair(budget, prefillStepOverride().value_or(defaultPrefillStep));
    });

    GenerateParameters parameters;
    parameters.maxTokens = int(std::clamp<std::int64_t>(config.maxTokens, 0, std::numeric_limits<int>::max()));
    parameters.prefillStepSize = prefillStep;
    parameters.sampling.temperature = config.temperature;
    parameters.sampling.topP = config.topP;
    parameters.sampling.repetitionPenalty = config.repetitionPenalty;
    parameters.sampling.repetitionContextSize = 20;
    parameters.sampling.seed = config.seed;
    auto recorder = std::make_shared<LogprobRecorder>();

    struct DecodeResult {
        std::string text;
        std::int64_t tokenCount = 0;
        double promptTime = 0;
        double generateTime = 0;
    };

    DecodeResult decoded = modelAccess_.sync([&] {
        const LoadedModel& model = *loaded;
        std::vector<std::int32_t> tokens = buildTokens(model);
        std::lock_guard lock(boxMutex_);
        try {
            CacheReuse reuse;
            reuse.promptTokens = int(tokens.size());
            if (box_.cache.empty()) {
                box_.cache = makeCache(*model.model, slidingBudget);
                box_.tokens.clear();
            }
            std::string setting = cacheReuseSetting();
            bool reuseAllowed = setting != "off";
            if (reuseAllowed) {
                for (const auto& layer : box_.cache)
                    reuseAllowed = reuseAllowed && (!layer->maxSize() || layer->isTrimmable());
            }
            bool corrupt = setting == "corrupt";
            int reused = reuseAllowed ? int(PromptCachePlan::tokensToReuse(box_.tokens, tokens)) : 0;
            int offset = box_.cache.empty() ? 0 : box_.cache.front()->offset();
            int trimCount = offset - reused - (corrupt ? 1 : 0);
            std::size_t start = std::size_t(reused);
            if (trimCount >= 1) {
                if (reuseAllowed && trimPromptCache(box_.cache, trimCount) == trimCount) {
                    reuse.trimmedTokens = trimCount;
                } else {
                    box_.cache = makeCache(*model.model, slidingBudget);
                    box_.tokens.clear();
                    start = 0;
                    reused = 0;
                    reuse.rebuilt = true;
                }
            }
            std::vector<std::int32_t> input(tokens.begin() + std::ptrdiff_t(start), tokens.end());
            reuse.reusedTokens = reused;
            reuse.fedTokens = int(input.size());
            lastCacheReuse_ = reuse;

            recorder->reset();
            RecordingProcessor processor(makeLogitProcessor(parameters.sampling), recorder);
            TokenIterator iterator(input, *model.model, box_.cache, parameters, &processor,
                                   Sampler(parameters.sampling));

            bool needsText = !config.stopStrings.empty() || config.settle.has_value() || onProgress;
            bool leadingNewline = allowsLeadingNewline(config);
            ResolvedLeadingMargin leading;
            auto onToken = [&](const std::vector<std::int32_t>& generated) {
                if (cancellation.isCancelled()) return GenerateDisposition::stop;
                if (!needsText) return GenerateDisposition::more;
                std::string text = model.tokenizer->decode(generated, false);
                if (!config.stopStrings.empty() &&
                    GenerationStop::shouldStop(text, config.stopStrings, leadingNewline)) {
                    return GenerateDisposition::stop;
                }
                if (config.settle && config.settle->isSettled(text, [&] { return leading.get(*recorder); })) {
                    return GenerateDisposition::stop;
                }
                if (onProgress) {
                    PartialGeneration partial;
                    partial.text = std::move(text);
                    if (leading.resolved()) partial.leadingMargin = *leading.resolved();
                    onProgress(partial);
                }
                return GenerateDisposition::more;
            };
            GenerationResult result =
                murvel::generate(iterator, model.endOfSequence, onToken, [&] { return cancellation.isCancelled(); });

            // Trim the generated tokens back off so the cache holds exactly the prompt again.
            int after = box_.cache.empty() ? 0 : box_.cache.front()->offset();
            int excess = after - int(tokens.size());
            if (excess < 0 || (excess > 0 && trimPromptCache(box_.cache, excess) != excess)) {
                box_.cache = makeCache(*model.model, slidingBudget);
                box_.tokens.clear();
            } else {
                box_.tokens = tokens;
            }
            return DecodeResult{model.tokenizer->decode(result.tokens, false), std::int64_t(result.tokens.size()),
                                result.promptTime, result.generateTime};
        } catch (...) {
            // The cache may no longer hold what the token list names.
            box_.empty();
            throw;
        }
    });

    GenerationOutput output;
    output.text = GenerationStop::trim(decoded.text, config.stopStrings, allowsLeadingNewline(config));
    output.tokenCount = decoded.tokenCount;
    output.promptTime = decoded.promptTime;
    output.generateTime = decoded.generateTime;
    output.tokenLogprobs = recorder->logprobValues(std::size_t(decoded.tokenCount));
    output.tokenMargins = recorder->marginValues(std::size_t(decoded.tokenCount));
    return output;
}

GenerationOutput ModelRuntime::generate(const std::string& prompt, const GenerationConfig& config,
                                        const ProgressHandler& onProgress, const CancellationToken& cancellation) {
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
