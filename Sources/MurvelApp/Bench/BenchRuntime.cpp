/*
 * Adapts ModelRuntime to the BenchModel interface, so that the benchmark drives the runtime
 * through a handful of virtual calls. Each call is forwarded to one owned runtime, and the results
 * are repacked into the benchmark's own records. Download progress travels the other way, through
 * a state observer installed at construction.
 */
#include "MurvelApp/Bench/BenchRuntime.hpp"

#include "ModelRuntime/ModelRuntime.hpp"

namespace murvel::Bench {

namespace {

constexpr double kIdleUnloadSeconds = 120;

class RuntimeBenchModel final : public BenchModel {
public:
    RuntimeBenchModel(const ModelChoice& choice, const std::filesystem::path& downloadBase, DownloadObserver observer)
        : runtime_(choice, downloadBase, kIdleUnloadSeconds) {
        // The observer is moved into the callback, which holds no pointer to this object. States
        // other than downloading are dropped, and an empty observer is allowed.
        runtime_.setStateObserver([observer = std::move(observer)](const ModelRuntime::State& state) {
            if (state.kind() == ModelRuntime::State::Kind::downloading && observer) observer(state.fraction());
        });
    }

    BenchGeneration generate(const std::string& prompt, BenchConfiguration configuration) override {
        const auto output = runtime_.generate(prompt, generationConfig(configuration), ModelRuntime::ProgressHandler{});
        // Filled by position: text, token count, prompt time, generation time.
        return {output.text, static_cast<int>(output.tokenCount), output.promptTime, output.generateTime};
    }

    BenchGpuMemory engineMemory() override {
        const auto snapshot = runtime_.engineMemory();
        return {snapshot.active, snapshot.cache, snapshot.peak};
    }

    void resetPromptCache() override { runtime_.resetPromptCache(); }
    void unloadNow() override { runtime_.unloadNow(); }

private:
    ModelRuntime runtime_;
};

}  // namespace

std::unique_ptr<BenchModel> makeRuntimeBenchModel(const ModelChoice& choice, const std::filesystem::path& downloadBase,
                                                  DownloadObserver observer) {
    return std::make_unique<RuntimeBenchModel>(choice, downloadBase, std::move(observer));
}

}  // namespace murvel::Bench
