#pragma once

// The offline evaluation harness behind `murvel --eval`: one mode per
// invocation, chosen from the arguments; every mode ends with its exit code.

#include "EvalKit/EvalCorpus.hpp"
#include "EvalKit/EvalStrategy.hpp"
#include "EvalKit/RunArtifact.hpp"
#include "ModelRuntime/ModelRuntime.hpp"
#include "MurvelApp/Eval/EvalArguments.hpp"
#include "MurvelBase/Switches.hpp"
#include "MurvelCore/GenerationContract.hpp"
#include "MurvelCore/ModelChoice.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murvel::Eval {

// A live model as a run sees it: a generator, plus the download progress the
// run shows while the runner's warm-up loads it.
class LiveModel {
public:
    virtual ~LiveModel() = default;
    virtual TextGenerator& generator() = 0;
    // Called with every download fraction (0…1) until the model is ready.
    virtual void observeDownloads(std::function<void(double)> observer) = 0;

    // What the model experiments read and set of a real runtime; a model
    // without one retains no cache and counts no tokens.
    virtual std::vector<ModelRuntime::CacheLayerInfo> cacheDiagnostics() { return {}; }
    virtual std::optional<int> tokenCount(std::string_view) { return std::nullopt; }
    virtual void setUsesStockSlidingCache(bool) {}
    // Every later generation prefills in chunks of this many tokens (nothing: the default).
    virtual void setPrefillStep(std::optional<int>) {}
    // How later generations reuse the retained cache (the self-test's `MURVEL_CACHE_REUSE`).
    virtual void setCacheReuseMode(PromptCacheSession::ReuseMode) {}
    // How the last generation used the retained cache; nothing without a runtime.
    virtual std::optional<ModelRuntime::CacheReuse> lastCacheReuse() { return std::nullopt; }
};

// The model runtime for a choice, downloading below the base folder.
std::unique_ptr<LiveModel> runtimeModel(const ModelChoice& choice, const std::filesystem::path& downloadBase);

// Everything a mode touches outside its own arguments, so tests can run
// every mode in-process.
struct Environment {
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    // The value of an environment variable, nothing when unset.
    std::function<std::optional<std::string>(const std::string&)> variable;
    std::function<std::uint64_t()> physicalMemoryBytes;
    std::function<std::unique_ptr<LiveModel>(const ModelChoice&, const std::filesystem::path& downloadBase)> makeModel;
    // The UTC time a run starts.
    std::function<std::chrono::sys_seconds()> now;
    // Tools and tests that record with a model of their own pin it here; the
    // command line itself never does.
    std::optional<ModelChoice> pinnedModel;
    // Set by Ctrl-C; a live run stops between cases and records nothing.
    const std::atomic<bool>* interrupted = nullptr;

    // A MURVEL_* switch read through `variable` by the rule of every switch.
    std::optional<std::string> switchText(Switches::Switch which) const {
        if (!variable) return std::nullopt;
        const auto raw = variable(std::string(Switches::name(which)));
        return raw ? Switches::parseText(raw->c_str()) : std::nullopt;
    }

    // The process's own: standard streams, environ, the model runtime.
    static Environment system(std::ostream& out, std::ostream& err);
};

// Thrown by fail() and the refusals; run() turns it into the exit code.
struct Exit {
    int code;
};

// The body of --eval over the whole argument list (the program name first).
int run(const std::vector<std::string>& argumentList, Environment& environment);

// Shared helpers of the modes.
[[noreturn]] void fail(Environment& environment, const std::string& message, bool json);
ModelChoice modelChoice(Environment& environment, const std::vector<EvalStrategy>& strategies, bool json);
std::pair<std::string, bool> gitDescription();
std::string runID(const ModelMeta& model, std::chrono::sys_seconds startedAt);
void refuseHeldOutAnalysis(Environment& environment, const RunArtifact& artifact, const Arguments& arguments,
                           const std::string& what);
std::string defaultCorpusPath(Environment& environment);
std::vector<EvalStrategy> selectedStrategies(const Arguments& arguments);
std::filesystem::path modelsDirectory(Environment& environment);

// A count flag (--iterations, --cases, --keystrokes): absent gives the
// default; a value that is not a whole number of 0 or more is refused.
std::int64_t countFlag(Environment& environment, const Arguments& arguments, const std::string& flag,
                       std::int64_t fallback);

// The modes.
int defaultCorpusRun(Environment& environment, const Arguments& arguments, const EvalCorpus& corpus,
                     const std::optional<Split>& split, const std::string& splitLabel,
                     const std::vector<EvalCase>& cases);
int compareRuns(Environment& environment, const Arguments& arguments);
int costSensitivity(Environment& environment, const std::string& path);
int triage(Environment& environment, const Arguments& arguments);
int boundary(Environment& environment, const Arguments& arguments, const std::string& path,
             const std::vector<EvalCase>& cases);
int rescore(Environment& environment, const Arguments& arguments, const std::string& path,
            const std::vector<EvalCase>& cases, const std::string& splitLabel);
int contamination(Environment& environment, const Arguments& arguments, const std::string& path,
                  const EvalCorpus& corpus);
// The model experiments.
int selfTest(Environment& environment);
int cancelStress(Environment& environment, const std::vector<EvalCase>& cases, std::int64_t iterations);
// `perRequest`: a line for every request (times, prompt-cache reuse, partial ghosts) before the report.
int typingLatency(Environment& environment, const std::vector<EvalCase>& cases, std::int64_t caseLimit,
                  std::int64_t keystrokes, std::optional<double> warmCeilingMs, bool perRequest = false);

}  // namespace murvel::Eval
