/*
 * Runs one model through a fixed sequence and judges the readings against its budget. The order
 * matters: the idle baseline comes before the model exists, the warm-up includes the load, the
 * steady-state runs and the stop-string comparison use the loaded model, and the last readings
 * follow the unload. Each step writes into one shared set of readings, which the report step
 * evaluates at the end. An exception from the model steps ends the run with an error message and
 * exit code 1. Clock, probes, streams and model all come from the environment passed in.
 */
#include "MurvelApp/Bench/Bench.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <ostream>

#include "MurvelApp/Bench/BenchFormat.hpp"
#include "MurvelApp/Bench/BenchReport.hpp"

namespace murvel::Bench {

// steadyStateRuns makes one generation for each entry but divides its sums by kRuns, so adding or
// removing a prompt means changing kRuns too.
const std::vector<std::string> prompts = {
    "Thanks so much for the ",      "I wanted to follow up on our ",      "The quick brown fox ",
    "Let me know if you have any ", "In conclusion, the most important ",
};
// Used for the warm-up and for both halves of the stop-string comparison, so those two differ in
// configuration and not in prompt.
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
    // Reached only with a value that is none of the enumerators, such as one cast from an integer;
    // it gives such a value a defined result.
    return GenerationConfig::greedy();
}

std::string downloadNotice(const ModelChoice& choice, bool hasLocalCopy) {
    // rfind with position 0 can match only at the start, so this is a prefix test: "local/x" is
    // skipped, while "x/local/y" is not.
    if (hasLocalCopy || choice.id.rfind("local/", 0) == 0) return {};
    // The cast to 64 bits comes before the shift because 4096 << 20 is already 2^32. formatMB
    // divides by the same 2^20, so 400 comes out as "about 400 MB". A size of 0 or less counts as
    // unknown.
    const std::string size = choice.approxDownloadMB > 0
                                 ? "about " + BenchFormat::formatMB(std::uint64_t(choice.approxDownloadMB) << 20)
                                 : "of unknown size";
    return "No copy of " + choice.id + " is on this machine: the bench downloads it from the model hub first (" + size +
           "). To measure the shipped test model with no download, run scripts/run --bench; to measure "
           "another model, set MURVEL_MODEL_ID=<namespace>/<name>.\n";
}

namespace {

// Must equal the number of prompts, as it is the divisor of the steady-state averages.
constexpr int kRuns = 5;
constexpr int kReclaimSamples = 5;
constexpr std::chrono::milliseconds kIdleWindow{1000};
// Five waits of 600 ms make the 3 s that measureAfterUnload names in its log line. That text is
// fixed, as is the "1s" of the idle baseline, so change the constants and the texts together.
constexpr std::chrono::milliseconds kReclaimWait{600};

// The values go through C variadic arguments: each must match its conversion in the pattern, and a
// std::string must be passed as c_str(). Text beyond 511 characters is cut off.
std::string format(const char* pattern, auto... values) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    return buffer;
}

// A running maximum that turns unavailable once any of its readings failed:
// a peak over fewer readings would understate it.
struct Peak {
    // Starts at a known 0, so the first good reading replaces it. Once absent it stays absent:
    // 300, a failed reading and then 500 give no peak, not 500.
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

// One run's measurements, taken step by step into the readings; each step logs its lines.
class BenchSession {
public:
    // Both streams in the environment must be set before this point or before run(), since they
    // are dereferenced without a check.
    explicit BenchSession(const Environment& env) : env_(env), out_(*env.out) {
        r_.modelID = env.choice.id;
        r_.modelDisplay = env.choice.displayName;
        r_.physicalMemoryBytes = env.physicalMemoryBytes;
    }

    int run() {
        log("Murvel bench \u2014 " + env_.choice.displayName + "  [" + env_.choice.id + "]");
        if (env_.hasLocalCopy) {
            // On standard error, so that --json keeps standard output to the report alone.
            *env_.err << downloadNotice(env_.choice, env_.hasLocalCopy(env_.choice));
            env_.err->flush();
        }
        // Has to precede makeModel: this footprint is what the after-unload floor is compared
        // with, so it must not include the model.
        measureIdleBaseline();
        try {
            auto model = makeModel();
            // One peak spans the warm-up and the steady-state runs, so a failed footprint reading
            // in either leaves the reported peak unavailable.
            Peak peak;
            BenchGpuMemory afterLoad = warmUp(*model, peak);
            steadyStateRuns(*model, peak, afterLoad);
            compareStopStrings(*model);
            log("Peak RSS: " + BenchFormat::formatMB(r_.peakFootprintBytes) +
                "   Peak engine memory: " + BenchFormat::formatMB(r_.enginePeakBytes));
            out_.flush();
            // The model object stays alive until the end of the try block, so the readings below
            // show what unloadNow() released, not what the destructor releases.
            model->unloadNow();
            measureAfterUnload();
        } catch (const std::exception& error) {
            // The readings taken so far are dropped, and in JSON mode the error object is the only
            // thing written to the output.
            if (env_.json) {
                out_ << BenchReport::errorJSON(error.what()) << '\n';
            } else {
                out_ << "\nBench failed: " << error.what() << '\n';
            }
            out_.flush();
            return 1;
        }
        return report();
    }

private:
    void log(const std::string& line) {
        if (!env_.json) out_ << line << '\n';
    }

    void measureIdleBaseline() {
        // The first reading only opens the idle window; a failure there leaves the
        // window unmeasurable, which the probe reports as an absent idle figure.
        env_.cpuPercent();
        log("Measuring idle baseline over 1s\u2026");
        out_.flush();
        env_.sleep(kIdleWindow);
        // Covers the time since the cpuPercent() call above, which is the sleep of kIdleWindow.
        r_.idleCPUPercent = env_.cpuPercent();
        r_.idleBaselineFootprintBytes = env_.footprintBytes();
        log("RSS before load: " + BenchFormat::formatMB(r_.idleBaselineFootprintBytes));
    }

    std::unique_ptr<BenchModel> makeModel() {
        std::ostream& err = *env_.err;
        // Captures the stream itself rather than this object, since the observer is handed to the
        // model and is called long after this function returns. The flush is needed because the
        // progress text has no line feed to end it.
        auto observer = [&err](double fraction) {
            err << BenchFormat::downloadProgress(fraction);
            err.flush();
        };
        return env_.makeModel(env_.choice, env_.modelsDirectory, observer);
    }

    // The first generation, which includes the load; returns the engine memory after it.
    BenchGpuMemory warmUp(BenchModel& model, Peak& peak) {
        log("\nWarming (first run includes load)\u2026");
        out_.flush();
        const auto warm = model.generate(warmUpPrompt, BenchConfiguration::warmUp);
        // The baseline counts towards the peak as well, so the peak is never below it, and a
        // failed baseline reading makes the peak unavailable.
        peak.raise(r_.idleBaselineFootprintBytes);
        peak.raise(env_.footprintBytes());
        log(BenchFormat::reportLine("warm", warm));

        r_.footprintAfterLoadBytes = env_.footprintBytes();
        const auto afterLoad = model.engineMemory();
        r_.engineActiveAfterLoadBytes = afterLoad.activeBytes;
        r_.engineCacheAfterLoadBytes = afterLoad.cacheBytes;
        log("RSS after load: " + BenchFormat::formatMB(r_.footprintAfterLoadBytes) + "   engine memory " +
            BenchFormat::formatMB(afterLoad.activeBytes) + " / cache " + BenchFormat::formatMB(afterLoad.cacheBytes));
        return afterLoad;
    }

    void steadyStateRuns(BenchModel& model, Peak& peak, const BenchGpuMemory& afterLoad) {
        log("\nSteady-state runs:");
        out_.flush();
        // Opens a fresh CPU window, which keeps the load and the warm-up out of the active figure.
        // If this reading fails, the closing one has no known start and is discarded below.
        const auto activeWindowOpened = env_.cpuPercent();
        double firstTokenMs = 0, tokens = 0, generateMs = 0;
        for (const auto& prompt : prompts) {
            const auto output = model.generate(prompt, BenchConfiguration::autocomplete);
            peak.raise(env_.footprintBytes());
            log(BenchFormat::reportLine(BenchFormat::shorten(prompt), output));
            out_.flush();
            firstTokenMs += output.promptTime * 1000;
            tokens += output.tokenCount;
            generateMs += output.generateTime * 1000;
        }
        r_.activeCPUPercent = env_.cpuPercent();
        if (!activeWindowOpened) r_.activeCPUPercent.reset();
        peak.raise(env_.footprintBytes());
        // The footprint peak is fixed here, so the stop-string comparison that follows does not
        // enter it.
        r_.peakFootprintBytes = peak.value;
        const auto afterRuns = model.engineMemory();
        // Taking the larger of the two readings keeps the peak seen after loading even if the
        // later one is lower.
        r_.enginePeakBytes = std::max(afterLoad.peakBytes, afterRuns.peakBytes);

        // As an example, 60 tokens and 1500 ms of decoding over the five runs give 12 tokens and
        // 300 ms on average, and 60 / 1.5 = 40 tokens per second.
        r_.avgFirstTokenMs = firstTokenMs / kRuns;
        // Total tokens over total decode time: a mean of per-run rates lets one short run dominate.
        r_.avgTokensPerSecond = generateMs > 0 ? tokens / (generateMs / 1000) : 0;
        r_.avgTokens = tokens / kRuns;
        r_.avgGenerateMs = generateMs / kRuns;
        log("");
        log(format("Average first-token: %.0f ms   |   %.1f tokens/s   |   %.1f tokens  %.0f ms decode",
                   r_.avgFirstTokenMs, r_.avgTokensPerSecond, r_.avgTokens, r_.avgGenerateMs));
    }

    // The same prompt greedy without stop strings and with the shipped ones, each from a cold cache.
    void compareStopStrings(BenchModel& model) {
        // The cache is reset before each half because both use the same prompt; the second could
        // otherwise reuse work left by the first and the times would not compare.
        model.resetPromptCache();
        const auto unstopped = model.generate(warmUpPrompt, BenchConfiguration::greedy);
        model.resetPromptCache();
        const auto stopped = model.generate(warmUpPrompt, BenchConfiguration::autocomplete);
        r_.stopUnstoppedTokens = unstopped.tokenCount;
        r_.stopUnstoppedGenerateMs = unstopped.generateTime * 1000;
        r_.stopStoppedTokens = stopped.tokenCount;
        r_.stopStoppedGenerateMs = stopped.generateTime * 1000;
        log(format("Stop strings: greedy %d tok / %.0f ms decode  \u2192  shipped %d tok / %.0f ms decode",
                   r_.stopUnstoppedTokens, r_.stopUnstoppedGenerateMs, r_.stopStoppedTokens, r_.stopStoppedGenerateMs));
    }

    // Memory reclaimed and CPU used once the model is unloaded.
    void measureAfterUnload() {
        // A runtime that keeps working once unloaded (a spinning idle timer) shows only now.
        const auto unloadWindowOpened = env_.cpuPercent();
        std::optional<uint64_t> floor, high;
        bool allSamplesRead = true;
        for (int i = 0; i < kReclaimSamples; ++i) {
            env_.sleep(kReclaimWait);
            const auto sample = env_.footprintBytes();
            if (!sample) {
                allSamplesRead = false;
                // Sampling goes on after a failure so that the log can still show the highest
                // value read.
                continue;
            }
            // The lowest sample counts because memory may be handed back with a delay: 900, 420
            // and 400 MB give a floor of 400. The highest is only logged.
            floor = floor ? std::min(*floor, *sample) : *sample;
            high = high ? std::max(*high, *sample) : *sample;
        }
        // A failed sample could have been the floor; the floor is then unknown.
        if (!allSamplesRead) floor.reset();
        r_.afterUnloadFootprintBytes = floor;
        // Without both figures the residual stays absent, which evaluate() treats as a breach
        // rather than as zero.
        if (floor && r_.idleBaselineFootprintBytes) {
            r_.reclaimResidualBytes = BenchReport::reclaimResidual(*floor, *r_.idleBaselineFootprintBytes);
        }
        log("After idle-unload RSS: " + BenchFormat::formatMB(floor) +
            "   residual vs baseline: " + BenchFormat::formatMB(r_.reclaimResidualBytes) +
            "   (floor of 5 over 3s, high " + BenchFormat::formatMB(high) + ")");
        // Until here idleCPUPercent holds the window before the load; it is saved first because
        // the combined figure overwrites it below.
        r_.idleBeforeLoadCPUPercent = r_.idleCPUPercent;
        r_.idleAfterUnloadCPUPercent = env_.cpuPercent();
        if (!unloadWindowOpened) r_.idleAfterUnloadCPUPercent.reset();
        // The idle figure is the worse of the two windows; either unmeasured leaves it unknown.
        if (r_.idleCPUPercent && r_.idleAfterUnloadCPUPercent) {
            // With 0.4% before the load and 2.5% after the unload, the verdict sees 2.5%.
            r_.idleCPUPercent = std::max(*r_.idleCPUPercent, *r_.idleAfterUnloadCPUPercent);
        } else {
            r_.idleCPUPercent.reset();
        }
        log("Idle CPU: " + percentOrUnavailable(r_.idleCPUPercent) + " (before load " +
            percentOrUnavailable(r_.idleBeforeLoadCPUPercent) + ", after unload " +
            percentOrUnavailable(r_.idleAfterUnloadCPUPercent) +
            ")   Active CPU: " + percentOrUnavailable(r_.activeCPUPercent));
    }

    // The verdict against the budget; the exit code.
    int report() {
        // Needs the finished readings, so it runs after measureAfterUnload, which supplies the
        // idle footprint, the idle CPU and the residual.
        const auto verdict = BenchReport::evaluate(r_, env_.choice);
        if (env_.json) {
            out_ << BenchReport::json(r_, verdict) << '\n';
        } else {
            for (const auto& line : BenchReport::verdictLines(verdict)) out_ << line << '\n';
        }
        out_.flush();
        return verdict.pass() ? 0 : 1;
    }

    // Held by reference, so the environment must outlive the session; execute() meets this by
    // using a temporary session within one expression.
    const Environment& env_;
    std::ostream& out_;
    BenchReadings r_;
};

}  // namespace

int execute(const Environment& env) {
    return BenchSession(env).run();
}

}  // namespace murvel::Bench
