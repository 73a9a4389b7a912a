#include "MurvelApp/Bench/Bench.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <ostream>

#include "MurvelApp/Bench/BenchFormat.hpp"
#include "MurvelApp/Bench/BenchReport.hpp"

namespace murvel::Bench {

const std::vector<std::string> prompts = {
    "Thanks so much for the ",      "I wanted to follow up on our ",      "The quick brown fox ",
    "Let me know if you have any ", "In conclusion, the most important ",
};
const std::string warmUpPrompt = "Thanks so much for the ";

GenerationConfig generationConfig(BenchConfiguration configuration) {
    switch (configuration) {
        case BenchConfiguration::warmUp:
            return GenerationConfig(24, 0.3f, 0.95f, 1.1f);
        case BenchConfiguration::autocomplete:
            return GenerationConfig::autocomplete();
        case BenchConfiguration::greedy:
            return GenerationConfig::greedy();
    }
    return GenerationConfig::greedy();
}

namespace {

constexpr int kRuns = 5;
constexpr int kReclaimSamples = 5;
constexpr std::chrono::milliseconds kIdleWindow{1000};
constexpr std::chrono::milliseconds kReclaimWait{600};

std::string format(const char* pattern, auto... values) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    return buffer;
}

// A running maximum that turns unavailable once any of its readings failed:
// a peak over fewer readings would understate it.
struct Peak {
    std::optional<uint64_t> value = 0;
    void raise(std::optional<uint64_t> reading) {
        if (!value || !reading) {
            value = std::nullopt;
        } else {
            value = std::max(*value, *reading);
        }
    }
};

std::string percentOrUnavailable(std::optional<double> value) {
    return value ? format("%.1f%%", *value) : "unavailable";
}

}  // namespace

int execute(const Environment& env) {
    std::ostream& out = *env.out;
    std::ostream& err = *env.err;
    auto log = [&](const std::string& line) {
        if (!env.json) out << line << '\n';
    };

    BenchReadings r;
    r.modelID = env.choice.id;
    r.modelDisplay = env.choice.displayName;
    r.physicalMemoryBytes = env.physicalMemoryBytes;

    log("Murvel bench \u2014 " + env.choice.displayName + "  [" + env.choice.id + "]");
    // The first reading only opens the idle window; a failure there leaves the
    // window unmeasurable, which the probe reports as an absent idle figure.
    env.cpuPercent();
    log("Measuring idle baseline over 1s\u2026");
    out.flush();
    env.sleep(kIdleWindow);
    r.idleCPUPercent = env.cpuPercent();
    r.idleBaselineFootprintBytes = env.footprintBytes();
    log("RSS before load: " + BenchFormat::formatMB(r.idleBaselineFootprintBytes));

    try {
        auto observer = [&err](double fraction) {
            err << BenchFormat::downloadProgress(fraction);
            err.flush();
        };
        auto model = env.makeModel(env.choice, env.modelsDirectory, observer);

        log("\nWarming (first run includes load)\u2026");
        out.flush();
        const auto warm = model->generate(warmUpPrompt, BenchConfiguration::warmUp);
        Peak peak;
        peak.raise(r.idleBaselineFootprintBytes);
        peak.raise(env.footprintBytes());
        log(BenchFormat::reportLine("warm", warm));

        r.footprintAfterLoadBytes = env.footprintBytes();
        const auto afterLoad = model->engineMemory();
        r.engineActiveAfterLoadBytes = afterLoad.activeBytes;
        r.engineCacheAfterLoadBytes = afterLoad.cacheBytes;
        log("RSS after load: " + BenchFormat::formatMB(r.footprintAfterLoadBytes) + "   engine memory " +
            BenchFormat::formatMB(afterLoad.activeBytes) + " / cache " + BenchFormat::formatMB(afterLoad.cacheBytes));

        log("\nSteady-state runs:");
        out.flush();
        const auto activeWindowOpened = env.cpuPercent();
        double firstTokenMs = 0, tokens = 0, generateMs = 0;
        for (const auto& prompt : prompts) {
            const auto output = model->generate(prompt, BenchConfiguration::autocomplete);
            peak.raise(env.footprintBytes());
            log(BenchFormat::reportLine(BenchFormat::shorten(prompt), output));
            out.flush();
            firstTokenMs += output.promptTime * 1000;
            tokens += output.tokenCount;
            generateMs += output.generateTime * 1000;
        }
        r.activeCPUPercent = env.cpuPercent();
        if (!activeWindowOpened) r.activeCPUPercent.reset();
        peak.raise(env.footprintBytes());
        r.peakFootprintBytes = peak.value;
        const auto afterRuns = model->engineMemory();
        r.enginePeakBytes = std::max(afterLoad.peakBytes, afterRuns.peakBytes);

        r.avgFirstTokenMs = firstTokenMs / kRuns;
        // Total tokens over total decode time: a mean of per-run rates lets one short run dominate.
        r.avgTokensPerSecond = generateMs > 0 ? tokens / (generateMs / 1000) : 0;
        r.avgTokens = tokens / kRuns;
        r.avgGenerateMs = generateMs / kRuns;
        log("");
        log(format("Average first-token: %.0f ms   |   %.1f tokens/s   |   %.1f tokens  %.0f ms decode",
                   r.avgFirstTokenMs, r.avgTokensPerSecond, r.avgTokens, r.avgGenerateMs));

        model->resetPromptCache();
        const auto unstopped = model->generate(warmUpPrompt, BenchConfiguration::greedy);
        model->resetPromptCache();
        const auto stopped = model->generate(warmUpPrompt, BenchConfiguration::autocomplete);
        r.stopUnstoppedTokens = unstopped.tokenCount;
        r.stopUnstoppedGenerateMs = unstopped.generateTime * 1000;
        r.stopStoppedTokens = stopped.tokenCount;
        r.stopStoppedGenerateMs = stopped.generateTime * 1000;
        log(format("Stop strings: greedy %d tok / %.0f ms decode  \u2192  shipped %d tok / %.0f ms decode",
                   r.stopUnstoppedTokens, r.stopUnstoppedGenerateMs, r.stopStoppedTokens, r.stopStoppedGenerateMs));

        log("Peak RSS: " + BenchFormat::formatMB(r.peakFootprintBytes) +
            "   Peak engine memory: " + BenchFormat::formatMB(r.enginePeakBytes));
        out.flush();

        model->unloadNow();
        // A runtime that keeps working once unloaded (a spinning idle timer) shows only now.
        const auto unloadWindowOpened = env.cpuPercent();
        std::optional<uint64_t> floor, high;
        bool allSamplesRead = true;
        for (int i = 0; i < kReclaimSamples; ++i) {
            env.sleep(kReclaimWait);
            const auto sample = env.footprintBytes();
            if (!sample) {
                allSamplesRead = false;
                continue;
            }
            floor = floor ? std::min(*floor, *sample) : *sample;
            high = high ? std::max(*high, *sample) : *sample;
        }
        // A failed sample could have been the floor; the floor is then unknown.
        if (!allSamplesRead) floor.reset();
        r.afterUnloadFootprintBytes = floor;
        if (floor && r.idleBaselineFootprintBytes) {
            r.reclaimResidualBytes = BenchReport::reclaimResidual(*floor, *r.idleBaselineFootprintBytes);
        }
        log("After idle-unload RSS: " + BenchFormat::formatMB(floor) +
            "   residual vs baseline: " + BenchFormat::formatMB(r.reclaimResidualBytes) +
            "   (floor of 5 over 3s, high " + BenchFormat::formatMB(high) + ")");
        r.idleBeforeLoadCPUPercent = r.idleCPUPercent;
        r.idleAfterUnloadCPUPercent = env.cpuPercent();
        if (!unloadWindowOpened) r.idleAfterUnloadCPUPercent.reset();
        // The idle figure is the worse of the two windows; either unmeasured leaves it unknown.
        if (r.idleCPUPercent && r.idleAfterUnloadCPUPercent) {
            r.idleCPUPercent = std::max(*r.idleCPUPercent, *r.idleAfterUnloadCPUPercent);
        } else {
            r.idleCPUPercent.reset();
        }
        log("Idle CPU: " + percentOrUnavailable(r.idleCPUPercent) + " (before load " +
            percentOrUnavailable(r.idleBeforeLoadCPUPercent) + ", after unload " +
            percentOrUnavailable(r.idleAfterUnloadCPUPercent) +
            ")   Active CPU: " + percentOrUnavailable(r.activeCPUPercent));
    } catch (const std::exception& error) {
        if (env.json) {
            out << BenchReport::errorJSON(error.what()) << '\n';
        } else {
            out << "\nBench failed: " << error.what() << '\n';
        }
        out.flush();
        return 1;
    }

    const auto verdict = BenchReport::evaluate(r, env.choice);
    if (env.json) {
        out << BenchReport::json(r, verdict) << '\n';
    } else {
        for (const auto& line : BenchReport::verdictLines(verdict)) out << line << '\n';
    }
    out.flush();
    return verdict.pass() ? 0 : 1;
}

}  // namespace murvel::Bench
