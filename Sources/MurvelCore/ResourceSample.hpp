#pragma once

// One reading of the process's memory, CPU, threads, open files and model
// memory, and the budget a model's readings must stay within.

#include "MurvelCore/ModelChoice.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murvel {

struct ResourceSample {
    std::uint64_t footprintBytes = 0;
    std::uint64_t footprintPeakBytes = 0;
    double cpuPercent = 0;  // since the sampler's previous reading
    double cpuPeakPercent = 0;
    std::int64_t threadCount = 0;
    std::optional<std::int64_t> fileDescriptorCount;
    std::optional<std::uint64_t> engineActiveBytes;  // nothing when no model runtime was asked
    std::optional<std::uint64_t> engineCacheBytes;
    std::optional<std::uint64_t> enginePeakBytes;
    bool modelResident = false;

    // "%.0f MB" below 1024 MiB, else "%.2f GB", in binary units.
    static std::string formatBytes(std::uint64_t bytes);
    std::string hudLine() const;  // two lines: memory, then CPU, threads and the model
    std::string report() const;

    friend bool operator==(const ResourceSample&, const ResourceSample&) = default;
};

struct ResourceBudget {
    struct Breach {
        std::string metric;
        std::string limit;
        std::string actual;
        friend bool operator==(const Breach&, const Breach&) = default;
    };

    std::uint64_t maxActiveFootprintBytes = 0;
    std::uint64_t maxIdleFootprintBytes = 0;
    double maxIdleCPUPercent = 0;
    std::uint64_t maxReclaimResidualBytes = 0;

    // The active limit is the model's size and a half plus 400 MiB, capped at
    // 70 % of the installed memory (no cap when the memory is unknown, 0).
    static ResourceBudget forModel(const ModelChoice& model, std::uint64_t physicalMemoryBytes);
    // Every limit exceeded (equal passes), in the order active footprint, idle
    // footprint, idle CPU, reclaim residual.
    std::vector<Breach> breaches(const ResourceSample& active, const ResourceSample& idle,
                                 std::uint64_t reclaimResidualBytes) const;

    friend bool operator==(const ResourceBudget&, const ResourceBudget&) = default;
};

}  // namespace murvel
