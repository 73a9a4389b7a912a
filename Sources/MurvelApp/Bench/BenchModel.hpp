#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "MurvelCore/ModelChoice.hpp"
#include "MurvelCore/ResourceSample.hpp"
#include "MurvelCore/GenerationContract.hpp"

namespace murvel {

// The three generation settings the benchmark runs with.
enum class BenchConfiguration {
    warmUp,        // 24 tokens, temperature 0.3, top-p 0.95, repetition penalty 1.1
    autocomplete,  // the shipped autocomplete preset (stops at line breaks and end markers)
    greedy,        // 24 tokens, arg-max, no stop strings
};

namespace Bench {
GenerationConfig generationConfig(BenchConfiguration configuration);
}  // namespace Bench

struct BenchGeneration {
    std::string text;
    int tokenCount = 0;
    double promptTime = 0;    // seconds before the first generated token
    double generateTime = 0;  // seconds

    // Tokens per second; 0 when the generate time is not positive.
    double tokensPerSecond() const { return generateTime > 0 ? tokenCount / generateTime : 0; }
};

struct BenchGpuMemory {
    uint64_t activeBytes = 0;
    uint64_t cacheBytes = 0;
    uint64_t peakBytes = 0;
};

// The part of the model runtime the benchmark talks to. Calls happen one after
// another from the benchmark's thread.
class BenchModel {
public:
    virtual ~BenchModel() = default;
    // Downloads and loads the model when needed. Throws std::exception on a
    // failed download, load or generation; what() is shown to the user.
    virtual BenchGeneration generate(const std::string& prompt, BenchConfiguration configuration) = 0;
    virtual BenchGpuMemory engineMemory() = 0;
    virtual void resetPromptCache() = 0;
    virtual void unloadNow() = 0;
};

// Receives the download fraction whenever the runtime reports downloading.
using DownloadObserver = std::function<void(double fraction)>;

using BenchModelFactory = std::function<std::unique_ptr<BenchModel>(
    const ModelChoice& choice, const std::filesystem::path& downloadBase, DownloadObserver observer)>;

}  // namespace murvel
