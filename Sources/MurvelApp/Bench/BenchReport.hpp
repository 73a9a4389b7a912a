#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MurvelApp/Bench/BenchModel.hpp"
#include "MurvelCore/ModelChoice.hpp"
#include "MurvelCore/ResourceSample.hpp"

namespace murvel {

// Everything one benchmark run measured. A probe reading that failed is
// absent, and so is every figure derived from it.
struct BenchReadings {
    std::string modelID;
    std::string modelDisplay;
    std::optional<uint64_t> physicalMemoryBytes;
    std::optional<double> idleCPUPercent;  // the worse of before load and after unload
    std::optional<double> idleBeforeLoadCPUPercent;
    std::optional<double> idleAfterUnloadCPUPercent;
    std::optional<uint64_t> idleBaselineFootprintBytes;
    std::optional<uint64_t> peakFootprintBytes;
    std::optional<uint64_t> footprintAfterLoadBytes;
    uint64_t engineActiveAfterLoadBytes = 0;
    uint64_t engineCacheAfterLoadBytes = 0;
    uint64_t enginePeakBytes = 0;
    std::optional<double> activeCPUPercent;
    double avgFirstTokenMs = 0;
    double avgTokensPerSecond = 0;
    double avgTokens = 0;
    double avgGenerateMs = 0;
    int stopUnstoppedTokens = 0;
    double stopUnstoppedGenerateMs = 0;
    int stopStoppedTokens = 0;
    double stopStoppedGenerateMs = 0;
    std::optional<uint64_t> afterUnloadFootprintBytes;  // floor of the reclaim samples
    std::optional<uint64_t> reclaimResidualBytes;       // floor above baseline, or 0
};

struct BenchVerdict {
    ResourceBudget budget;
    bool activeLimitKnown = true;          // false when the installed memory is unknown
    bool activeLimitFromModelSize = true;  // false: no download size, so only 0.7 × RAM applies
    std::vector<ResourceBudget::Breach> breaches;
    bool pass() const { return breaches.empty(); }
};

namespace BenchReport {

// The floor above the baseline, never negative.
uint64_t reclaimResidual(uint64_t floorBytes, uint64_t baselineBytes);

// Checks the readings against the model's budget. A reading that is
// unavailable breaches every limit it feeds, so a broken probe never passes.
BenchVerdict evaluate(const BenchReadings& readings, const ModelChoice& choice);

// The text verdict: an empty line, then the PASS line or FAIL with one line per breach.
std::vector<std::string> verdictLines(const BenchVerdict& verdict);

// The pretty-printed JSON object with sorted keys (no trailing line break).
// Unavailable readings are null.
std::string json(const BenchReadings& readings, const BenchVerdict& verdict);

// The compact {"error": message} object.
std::string errorJSON(const std::string& message);

}  // namespace BenchReport

}  // namespace murvel
