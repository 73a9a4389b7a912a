/*
 * Connects the evaluation to the real process: environment variables, memory size, clock, Ctrl-C
 * and a ModelRuntime behind the LiveModel interface. Environment::system fills an Environment with
 * callables, and its makeModel entry leads to runtimeModel, whose adapter forwards calls to the
 * runtime it owns. The SIGINT handler and the Environment share one process-wide flag: the handler
 * sets it, and code holding the pointer has to poll it.
 */
#include "MurvelApp/Eval/Eval.hpp"

#include "ModelRuntime/ModelRuntime.hpp"
#include "MurvelApp/ResourceProbe.hpp"

#include <csignal>
#include <cstdlib>
#include <mutex>

namespace murvel::Eval {

namespace {

std::atomic<bool> interruptRequested{false};

// Signal handlers may do very little, so this one only stores to an atomic and leaves the stopping
// to ordinary code.
extern "C" void onInterrupt(int) {
    interruptRequested.store(true);
}

class RuntimeModel final : public LiveModel {
public:
    RuntimeModel(const ModelChoice& choice, const std::filesystem::path& base) : runtime_(choice, base, 120) {}

    TextGenerator& generator() override { return runtime_; }

    void observeDownloads(std::function<void(double)> observer) override {
        // States other than downloading are dropped, so the observer gets no call when a download
        // ends.
        runtime_.setStateObserver([observer = std::move(observer)](const ModelRuntime::State& state) {
            if (state.kind() == ModelRuntime::State::Kind::downloading) observer(state.fraction());
        });
    }

    std::vector<ModelRuntime::CacheLayerInfo> cacheDiagnostics() override { return runtime_.cacheDiagnostics(); }
    std::optional<int> tokenCount(std::string_view text) override { return runtime_.tokenCount(text); }
    void setUsesStockSlidingCache(bool uses) override { runtime_.setUsesStockSlidingCache(uses); }
    void setPrefillStep(std::optional<int> step) override { runtime_.setPrefillStep(step); }
    void setCacheReuseMode(PromptCacheSession::ReuseMode mode) override { runtime_.setCacheReuseMode(mode); }
    std::optional<ModelRuntime::CacheReuse> lastCacheReuse() override { return runtime_.lastCacheReuse(); }

private:
    ModelRuntime runtime_;
};

}  // namespace

std::unique_ptr<LiveModel> runtimeModel(const ModelChoice& choice, const std::filesystem::path& downloadBase) {
    return std::make_unique<RuntimeModel>(choice, downloadBase);
}

Environment Environment::system(std::ostream& out, std::ostream& err) {
    Environment environment;
    // Both streams are borrowed and must outlive the Environment.
    environment.out = &out;
    environment.err = &err;
    environment.variable = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        // An unset variable gives nullopt, while one set to nothing gives an empty string.
        if (!value) return std::nullopt;
        return std::string(value);
    };
    environment.physicalMemoryBytes = [] { return ProcessInfo::physicalMemoryBytes(); };
    environment.makeModel = runtimeModel;
    environment.now = [] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); };
    // Ctrl-C stops a live run between cases instead of killing it mid-write.
    static std::once_flag installed;
    // Later calls of system() find the flag used and leave the handler alone.
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
    });
    environment.interrupted = &interruptRequested;
    return environment;
}

}  // namespace murvel::Eval
