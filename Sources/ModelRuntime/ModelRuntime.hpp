#pragma once

#include "ModelRuntime/ModelDownloader.hpp"
#include "ModelRuntime/PromptCacheSession.hpp"
#include "ModelRuntime/RuntimeClock.hpp"
#include "ModelRuntime/TokenizerAdapter.hpp"
#include "LocalLM/LanguageModel.hpp"
#include "MurvelCore/GenerationContract.hpp"
#include "MurvelCore/ModelChoice.hpp"
#include "MurvelCore/SerialExecutor.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace murvel {

// The local model runtime for one model choice: downloads, loads, generates with prompt-cache
// reuse between keystrokes and unloads when idle. All of its state lives on its own serial
// executor; the token work runs on a second thread that has the loaded model to itself, which is
// where progress callbacks run. Every call blocks its caller until done, so call it from a worker
// thread, never from the main thread.
class ModelRuntime final : public TextGenerator {
public:
    class State {
    public:
        enum class Kind { idle, downloading, ready, failed };
        static State idle() { return State(Kind::idle, 0, {}); }
        static State downloading(double fraction) { return State(Kind::downloading, fraction, {}); }
        static State ready() { return State(Kind::ready, 0, {}); }
        static State failed(std::string message) { return State(Kind::failed, 0, std::move(message)); }

        Kind kind() const { return kind_; }
        double fraction() const { return fraction_; }            // downloading only
        const std::string& message() const { return message_; }  // failed only
        bool operator==(const State&) const = default;

    private:
        State(Kind kind, double fraction, std::string message)
            : kind_(kind), fraction_(fraction), message_(std::move(message)) {}
        Kind kind_;
        double fraction_;
        std::string message_;
    };

    using StateObserver = std::function<void(const State&)>;

    struct EngineMemory {
        std::uint64_t active = 0;
        std::uint64_t cache = 0;
        std::uint64_t peak = 0;
        bool operator==(const EngineMemory&) const = default;
    };

    using CacheLayerInfo = PromptCacheSession::LayerInfo;
    using CacheReuse = PromptCacheSession::Reuse;

    // Replaceable parts, for tests and tools; absent members take the shipped defaults.
    struct Parts {
        std::shared_ptr<const ModelDownloader> downloader;
        std::shared_ptr<const TokenizerLoader> tokenizerLoader;
        std::shared_ptr<RuntimeClock> clock;
    };

    static constexpr double failureBackoff = 30;
    static constexpr int defaultPrefillStep = 512;
    static constexpr int slidingWindowBudget = 1024;
    // The most tokens of a prompt head kept (a template's opening, the persona section's most of 192 and a
    // field's details): the rows of more would cost more memory than the feeding they save.
    static constexpr int maxHeadTokens = 256;

    // The downloader is a HubDownloader below `downloadBase`, the tokenizer loader the tokenizer
    // library's. Starts nothing and loads nothing.
    ModelRuntime(ModelChoice choice, const std::filesystem::path& downloadBase, double idleUnload);
    ModelRuntime(ModelChoice choice, const std::filesystem::path& downloadBase, double idleUnload, Parts parts);
    ~ModelRuntime() override;
    ModelRuntime(const ModelRuntime&) = delete;
    ModelRuntime& operator=(const ModelRuntime&) = delete;

    const ModelChoice& modelChoice() const { return choice_; }
    State state();
    bool isResident();
    EngineMemory engineMemory();
    // Replaces the observer and calls it at once with the current state. The observer runs on
    // the runtime's executor, after each change.
    void setStateObserver(StateObserver observer);
    // Starts loading in the background (downloading first if needed) and returns at once.
    void warm();
    // Drops the model unless a generation is running.
    void unloadNow();
    // For a family whose attention mask enforces its sliding window (Gemma 4): true keeps the
    // sliding layers' caches at the model's own window, false (the default) widens them to
    // slidingWindowBudget tokens. Either way the retained prompt cache is emptied, once a
    // generation that is using it has finished. The self-test compares the two.
    void setUsesStockSlidingCache(bool uses);

    using TextGenerator::generate;
    using TextGenerator::generateIfReady;

    // Loads first if needed, waiting for download and load.
    GenerationOutput generate(const std::string& prompt, const GenerationConfig& config,
                              const ProgressHandler& onProgress, const CancellationToken& cancellation = {});
    GenerationOutput generate(const CompletionPrompt::PromptParts& parts, const GenerationConfig& config,
                              const CancellationToken& cancellation = {});
    // Nothing at once while the model is not resident; starts the background load then, unless a
    // load failed less than 30 s ago.
    std::optional<GenerationOutput> generateIfReady(const std::string& prompt, const GenerationConfig& config,
                                                    const ProgressHandler& onProgress,
                                                    const CancellationToken& cancellation = {});
    std::optional<GenerationOutput> generateIfReady(const CompletionPrompt::PromptParts& parts,
                                                    const GenerationConfig& config,
                                                    const CancellationToken& cancellation = {});

    std::vector<CacheLayerInfo> cacheDiagnostics();
    std::optional<CacheReuse> lastCacheReuse();
    // Tokens of `text` with the model's tokenizer; nothing while not resident (starts no load).
    std::optional<int> tokenCount(std::string_view text);

    // Test seams the self-test sets: the prefill step of this runtime's later generations (nothing: the
    // default), and how they reuse the retained cache.
    void setPrefillStep(std::optional<int> step);
    void setCacheReuseMode(PromptCacheSession::ReuseMode mode);

    // MiB of download plus 512 MiB, at least 1536 MiB, in bytes.
    static std::uint64_t bufferCacheLimit(std::int64_t approxDownloadMB);
    // The failed state's message for a load error.
    static std::string shortMessage(const std::exception& error);

protected:
    GenerationOutput generateOutput(const GenerationRequest& request, const GenerationConfig& config,
                                    const CancellationToken& cancellation) override;
    std::optional<GenerationOutput> generateOutputIfReady(const GenerationRequest& request,
                                                          const GenerationConfig& config,
                                                          const CancellationToken& cancellation) override;
    std::optional<GenerationOutput> generateOutputIfReadyStreaming(const GenerationRequest& request,
                                                                   const GenerationConfig& config,
                                                                   const ProgressHandler& onProgress,
                                                                   const CancellationToken& cancellation) override;
    void resetRetainedCache() noexcept override;
    void setRetainedHead(const std::string& text) override;

private:
    struct LoadedModel {
        std::shared_ptr<LanguageModel> model;
        std::shared_ptr<LanguageModelTokenizer> tokenizer;
        std::set<std::int32_t> endOfSequence;
    };
    using Loaded = std::shared_ptr<const LoadedModel>;
    using TokenBuilder = std::function<std::vector<std::int32_t>(const LoadedModel&)>;

    // Lifecycle (ModelRuntime.cpp).
    Loaded ensureLoaded();
    // On the executor.
    void startLoadIfNeeded();
    void finishLoad(std::uint64_t loadID, Loaded loaded, std::exception_ptr error);
    void applyProgress(std::uint64_t loadID, double fraction);
    void setState(State state);
    void unload();
    void scheduleIdleCheck();
    void idleCheck();
    void beginWarm();
    void idleTimerLoop();
    static Loaded loadModel(const ModelChoice& choice, const ModelDownloader& downloader,
                            const TokenizerLoader& tokenizerLoader, const std::filesystem::path& repackCache,
                            const ModelDownloader::Progress& progress);

    // Generation (ModelRuntimeGeneration.cpp).
    std::optional<GenerationOutput> generateReusingCache(bool onlyIfResident, const GenerationConfig& config,
                                                         const ProgressHandler& onProgress,
                                                         const CancellationToken& cancellation,
                                                         const TokenBuilder& buildTokens);
    std::vector<std::int32_t> rawTokens(const LoadedModel& loaded, const std::string& text) const;
    std::vector<std::int32_t> partsTokens(const LoadedModel& loaded, const CompletionPrompt::PromptParts& parts) const;
    // Hands the session the head's tokens for this model when they changed, and gives them (under
    // modelAccess_).
    const std::vector<std::int32_t>& encodeHead(const LoadedModel& model, const std::string& head);
    // Feeds the prompt head into the session on the load thread, once the model is loaded.
    void warmPromptHead(const LoadedModel& loaded);
    // On the executor.
    std::optional<int> slidingBudgetNow() const;

    // The executors come first so that they outlive every member their jobs touch.
    SerialExecutor executor_;
    SerialExecutor modelAccess_;

    const ModelChoice choice_;
    std::shared_ptr<const ModelDownloader> downloader_;
    std::shared_ptr<const TokenizerLoader> tokenizerLoader_;
    std::shared_ptr<RuntimeClock> clock_;
    const double idleUnload_;
    std::filesystem::path repackCache_;  // empty: every load repacks

    // Executor state.
    Loaded container_;
    std::optional<std::shared_future<Loaded>> loadTask_;
    std::shared_ptr<std::promise<Loaded>> loadPromise_;
    std::uint64_t loadID_ = 0;
    double loadFraction_ = -1;
    int warmWaiters_ = 0;
    std::thread loadThread_;
    double lastUsed_;
    std::optional<double> lastFailure_;
    State state_ = State::idle();
    StateObserver stateObserver_;
    int engineBusy_ = 0;
    EngineMemory lastEngineMemory_;
    int generationsInFlight_ = 0;
    bool usesStockSlidingCache_ = false;
    std::optional<int> prefillStep_;
    std::string promptHead_;  // what most prompts begin with, as text

    // The retained prompt cache; used by the token work and by executor jobs while no generation runs.
    PromptCacheSession session_;
    // The last generation's prompt and generated tokens, where the next one looks for guesses first: the
    // user usually types what that generation showed. Used under modelAccess_.
    std::vector<std::int32_t> previousSequence_;
    // The prompt head the session holds the tokens of, and the model they were encoded for. Used under
    // modelAccess_.
    std::string encodedHead_;
    std::vector<std::int32_t> headTokens_;
    const LanguageModel* headModel_ = nullptr;

    // Idle timer: one thread waiting for the deadline the executor sets.
    std::mutex timerMutex_;
    std::optional<double> idleDeadline_;
    bool timerStopping_ = false;
    std::thread idleTimer_;
};

}  // namespace murvel
