/*
 * Loads a model on a background thread, hands it to callers through a serial executor and drops it
 * once it has been idle long enough. Both ensureLoaded and beginWarm lead to startLoadIfNeeded,
 * whose thread posts progress and the final result back as executor jobs; finishLoad then fulfils
 * the promise that waiting callers share. A successful load arms a deadline for the timer thread,
 * which posts idleCheck, and that either re-arms the deadline or unloads. Model, load and state
 * fields are touched in executor jobs, while the timer's fields are guarded by timerMutex_,
 * because the timer thread reads them too.
 */
#include "ModelRuntime/ModelRuntime.hpp"

#include "ModelRuntime/HubDownloader.hpp"
#include "ModelRuntime/ModelsDirectory.hpp"
#include "MurvelBase/MurvelLog.hpp"
#include "LocalLM/Memory.hpp"
#include "LocalLM/ModelFactory.hpp"

#include <algorithm>
#include <limits>

// The runtime's lifecycle: construction, state, loading (with download), warming and the idle
// unload. Generation lives in ModelRuntimeGeneration.cpp.

namespace murvel {

namespace {

const std::vector<std::string>& modelFilePatterns() {
    static const std::vector<std::string> patterns = {"*.safetensors", "*.json", "*.jinja"};
    return patterns;
}

}  // namespace

ModelRuntime::ModelRuntime(ModelChoice choice, const std::filesystem::path& downloadBase, double idleUnload)
    : ModelRuntime(std::move(choice), downloadBase, idleUnload, Parts{}) {}

// Initialisers run in the class's declaration order, so clock_ must stay declared before
// lastUsed_, which reads it here.
ModelRuntime::ModelRuntime(ModelChoice choice, const std::filesystem::path& downloadBase, double idleUnload,
                           Parts parts)
    : choice_(std::move(choice)),
      downloader_(parts.downloader ? std::move(parts.downloader) : std::make_shared<HubDownloader>(downloadBase)),
      tokenizerLoader_(parts.tokenizerLoader ? std::move(parts.tokenizerLoader)
                                             : std::make_shared<HuggingFaceTokenizerLoader>()),
      clock_(parts.clock ? std::move(parts.clock) : std::make_shared<SystemRuntimeClock>()),
      idleUnload_(idleUnload),
      lastUsed_(clock_->now()) {
    // Failing to get a cache folder is not fatal: repackCache_ stays empty and loadModel then sets
    // no repack option.
    try {
        repackCache_ = ModelsDirectory::weightCache(downloadBase);
    } catch (const std::exception& e) {
        MurvelLog::model().error(std::string("No weight cache: ") + e.what());
    }
}

ModelRuntime::~ModelRuntime() {
    {
        std::lock_guard lock(timerMutex_);
        timerStopping_ = true;
    }
    clock_->wake();
    // A load in flight finishes first; its result is applied and then dropped with the runtime.
    std::thread load = executor_.sync([this] { return std::move(loadThread_); });
    // Joined outside the executor, so jobs the load has posted can still run meanwhile.
    if (load.joinable()) load.join();
    executor_.sync([this] {
        container_.reset();
        session_.empty();
    });
    std::thread timer;
    {
        // The handle is moved out under the lock but joined after it is released: idleTimerLoop
        // takes the same mutex and could not reach its exit otherwise. No new timer can start by
        // now, since scheduleIdleCheck returns once timerStopping_ is set.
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
    // State equality covers fraction and message, so the observer hears of a new fraction but not
    // of an identical state set twice.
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
        // While the engine is counted as busy, the previous snapshot is given instead of a new
        // measurement; before the first measurement that is all zeros.
        if (engineBusy_ > 0) return lastEngineMemory_;
        MemorySnapshot memory = memorySnapshot();
        lastEngineMemory_ = {memory.activeBytes, memory.cacheBytes, memory.peakBytes};
        return lastEngineMemory_;
    });
}

std::uint64_t ModelRuntime::bufferCacheLimit(std::int64_t approxDownloadMB) {
    // Negative sizes count as 0. Up to 1024 the floor of 1536 MiB applies; 2000 gives 2512 MiB.
    std::uint64_t mb = std::uint64_t(std::max<std::int64_t>(0, approxDownloadMB));
    return std::max<std::uint64_t>((mb << 20) + (512ull << 20), 1536ull << 20);
}

std::string ModelRuntime::shortMessage(const std::exception& error) {
    if (auto hub = dynamic_cast<const HubError*>(&error); hub && hub->kind() == HubError::Kind::network) {
        return "network unavailable";
    }
    return error.what();
}

// MARK: - Loading

ModelRuntime::Loaded ModelRuntime::loadModel(const ModelChoice& choice, const ModelDownloader& downloader,
                                             const TokenizerLoader& tokenizerLoader,
                                             const std::filesystem::path& repackCache,
                                             const ModelDownloader::Progress& progress) {
    setCacheLimit(bufferCacheLimit(choice.approxDownloadMB));
    auto folder = downloader.download(choice.id, std::string("main"), modelFilePatterns(), false, progress);
    auto loaded = std::make_shared<LoadedModel>();
    LoadOptions options;
    if (!repackCache.empty()) options.repackCache = RepackCacheSettings{repackCache};
    loaded->model = murvel::loadModel(folder, options);
    loaded->tokenizer = tokenizerLoader.load(folder);
    // Stop tokens are the union of the config's ids and the tokenizer's own, so either source may
    // lack one, and the set absorbs duplicates.
    for (int id : loaded->model->config().eosTokenIds) loaded->endOfSequence.insert(id);
    if (auto eos = loaded->tokenizer->eosToken()) {
        if (auto id = loaded->tokenizer->convertTokenToId(*eos)) loaded->endOfSequence.insert(*id);
    }
    return loaded;
}

void ModelRuntime::startLoadIfNeeded() {
    // A resident model or a load in progress makes this a no-op, so callers arriving during a load
    // share its future.
    if (container_ || loadTask_) return;
    if (loadThread_.joinable()) loadThread_.join();  // the previous load has ended: its result was applied
    std::uint64_t id = ++loadID_;
    // Below any real fraction, so that a first report of 0 still passes applyProgress's
    // strictly-greater test.
    loadFraction_ = -1;
    loadPromise_ = std::make_shared<std::promise<Loaded>>();
    loadTask_ = loadPromise_->get_future().share();
    loadThread_ = std::thread(
        [this, id, choice = choice_, downloader = downloader_, loader = tokenizerLoader_, repackCache = repackCache_] {
            Loaded loaded;
            std::exception_ptr error;
            try {
                loaded = loadModel(choice, *downloader, *loader, repackCache, [this, id](const HubProgress& progress) {
                    double fraction = progress.fraction();
                    executor_.post([this, id, fraction] { applyProgress(id, fraction); });
                });
            } catch (...) {
                error = std::current_exception();
            }
            // Runs before the result is posted, so callers waiting on the load get the model after
            // this step.
            if (!error) warmPromptHead(*loaded);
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
    // Promise and task are detached before anything else happens, so a later request after a
    // failure can start a fresh load.
    auto promise = std::move(loadPromise_);
    loadTask_.reset();
    // Gives back the busy counts that beginWarm took for this load and leaves the others: a count
    // of 3 with 2 warm waiters becomes 1.
    engineBusy_ = std::max(0, engineBusy_ - warmWaiters_);
    warmWaiters_ = 0;
    if (!error) {
        container_ = loaded;
        lastFailure_.reset();
        setState(State::ready());
        scheduleIdleCheck();
        // Fulfilled last, so a caller woken by it finds the model resident and the state already
        // ready.
        promise->set_value(std::move(loaded));
        return;
    }
    lastFailure_ = clock_->now();
    // Stays as the message when the thrown object is not a std::exception.
    std::string message = "the model could not be loaded";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = shortMessage(e);
    } catch (...) {
    }
    setState(State::failed(message));
    // Waiters get the original exception, not the shortened message.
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
    // Waits outside the executor, because finishLoad has to run there to fulfil the promise;
    // waiting inside the job would deadlock. A failed load rethrows its error here, in each
    // waiting caller.
    return task->get();
}

void ModelRuntime::beginWarm() {
    lastUsed_ = clock_->now();
    if (container_) return;
    // Each call made before the model is resident adds one to both counters, and finishLoad
    // settles them together, whether the load worked or not.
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
    session_.emptyAll();
    // Follows the release of model and session, so that buffers they give back to the cache are
    // dropped as well.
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
        // Counted from the last use, not from now: last used at 100 with a period of 300 gives
        // 400, even if this runs at 150.
        idleDeadline_ = lastUsed_ + idleUnload_;
        // The thread is created with the first deadline and then reused for later ones.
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
                // Cleared so the loop does not fire again for the same deadline, but only if
                // unchanged: the executor may have set a newer one since the copy was taken.
                if (idleDeadline_ == deadline) idleDeadline_.reset();
            }
            // Posted rather than called, since container_ and lastUsed_ belong to the executor.
            executor_.post([this] { idleCheck(); });
            continue;
        }
        // Without a deadline this sleeps until woken. Code that changes the deadline or the stop
        // flag does so under the lock and then calls wake(), so the predicate sees the new value.
        clock_->sleepUntil(deadline.value_or(std::numeric_limits<double>::infinity()), [&] {
            std::lock_guard lock(timerMutex_);
            return timerStopping_ || idleDeadline_ != deadline;
        });
    }
}

void ModelRuntime::idleCheck() {
    if (!container_) return;
    // With a period of 300, last use at 250 and now at 400, 150 remain and the new deadline is
    // 550. At exactly 0 the model is unloaded.
    double remaining = idleUnload_ - (clock_->now() - lastUsed_);
    if (remaining > 0) {
        scheduleIdleCheck();  // used meanwhile: wait out the rest of the new period
        return;
    }
    // During a generation this does nothing; the generation schedules the next check.
    unload();
}

}  // namespace murvel
