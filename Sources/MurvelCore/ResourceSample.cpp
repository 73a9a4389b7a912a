/*
 * Formats one resource reading as a short panel text or a longer report, and checks readings
 * against limits derived from the model's size and the machine's memory. forModel sets the limits,
 * and breaches compares an active reading, an idle reading and a leftover byte count with them.
 * Comparisons use the raw numbers; formatting happens only for the text, and both parts share the
 * same byte and percent formatting.
 */
#include "MurvelCore/ResourceSample.hpp"

#include "MurvelCore/TextFormat.hpp"

#include <algorithm>
#include <limits>

namespace murvel {

namespace {

constexpr std::uint64_t kMiB = 1048576;

std::string percent(double value, int precision) {
    return TextFormat::fixed(value, precision) + "%";
}

}  // namespace

// The unit is chosen before rounding: 1536 MiB gives "1.50 GB", but 1023.6 MiB is still below the
// threshold and gives "1024 MB".
std::string ResourceSample::formatBytes(std::uint64_t bytes) {
    const double megabytes = static_cast<double>(bytes) / 1048576.0;
    if (megabytes < 1024) return TextFormat::fixed(megabytes, 0) + " MB";
    return TextFormat::fixed(megabytes / 1024, 2) + " GB";
}

std::string ResourceSample::hudLine() const {
    std::string line = "mem " + formatBytes(footprintBytes) + " (peak " + formatBytes(footprintPeakBytes) + ")";
    if (!engineActiveBytes) {
        line += "  engine \u2014";
    } else {
        // The active figure decides whether the engine is shown at all. A missing peak falls back
        // to the active figure and a missing cache to 0.
        line += "  engine " + formatBytes(*engineActiveBytes) + "/" +
                formatBytes(enginePeakBytes.value_or(*engineActiveBytes)) + " (cache " +
                formatBytes(engineCacheBytes.value_or(0)) + ")";
    }
    // Memory on one line, the rest on the next: on one line the debug panel grew wider than a small
    // screen and covered the field being typed in.
    line += "\ncpu " + percent(cpuPercent, 0) + " (pk " + TextFormat::fixed(cpuPeakPercent, 0) + ")";
    line += "  thr " + std::to_string(threadCount);
    line += std::string("  model ") + (modelResident ? "resident" : "idle");
    return line;
}

std::string ResourceSample::report() const {
    std::string text =
        "Memory (footprint): " + formatBytes(footprintBytes) + "   peak " + formatBytes(footprintPeakBytes);
    if (!engineActiveBytes) {
        text += "\nEngine memory: not loaded";
    } else {
        text += "\nEngine memory: active " + formatBytes(*engineActiveBytes) + ", peak " +
                formatBytes(enginePeakBytes.value_or(*engineActiveBytes)) + ", cache " +
                formatBytes(engineCacheBytes.value_or(0));
    }
    text += "\nCPU: " + percent(cpuPercent, 1) + "   peak " + percent(cpuPeakPercent, 1);
    text += "\nThreads: " + std::to_string(threadCount);
    // Left out altogether when the count is unknown, so that it isn't mistaken for zero.
    if (fileDescriptorCount) text += "   Open files: " + std::to_string(*fileDescriptorCount);
    text += std::string("\nModel weights resident: ") + (modelResident ? "yes" : "no");
    return text;
}

ResourceBudget ResourceBudget::forModel(const ModelChoice& model, std::uint64_t physicalMemoryBytes) {
    std::uint64_t ramCap = std::numeric_limits<std::uint64_t>::max();
    if (physicalMemoryBytes > 0) ramCap = static_cast<std::uint64_t>(static_cast<double>(physicalMemoryBytes) * 0.7);
    // A negative size becomes 0, which is treated as unknown below; cast directly to unsigned it
    // would turn into a huge number.
    const std::uint64_t megabytes = static_cast<std::uint64_t>(std::max<std::int64_t>(model.approxDownloadMB, 0));
    std::uint64_t maxActive = ramCap;
    std::uint64_t modelBytes = 0;
    // If the size is unknown or too large to express in bytes, the memory cap alone is the limit.
    if (!__builtin_mul_overflow(megabytes, kMiB, &modelBytes) && modelBytes > 0) {
        std::uint64_t limit = 0;
        // For a 2000 MB model the sum is 2000 + 1000 + 400 = 3400 MiB. With 16 GiB installed that
        // stands; with 4 GiB the cap of about 2867 MiB wins. An overflowing sum becomes the
        // largest value, so the cap wins there too.
        if (__builtin_add_overflow(modelBytes, modelBytes / 2, &limit) ||
            __builtin_add_overflow(limit, 400 * kMiB, &limit)) {
            limit = std::numeric_limits<std::uint64_t>::max();
        }
        maxActive = std::min(ramCap, limit);
    }
    // The values fill the fields in declaration order, so reordering the struct would silently
    // swap limits. The idle and reclaim limits don't depend on the model.
    return ResourceBudget{maxActive, 300 * kMiB, 2.0, 200 * kMiB};
}

// The active reading is judged by its peak, the idle one by its current footprint, so an earlier
// peak carried in the idle reading does not count against it.
std::vector<ResourceBudget::Breach> ResourceBudget::breaches(const ResourceSample& active, const ResourceSample& idle,
                                                             std::uint64_t reclaimResidualBytes) const {
    std::vector<Breach> found;
    if (active.footprintPeakBytes > maxActiveFootprintBytes) {
        found.push_back({"active footprint", ResourceSample::formatBytes(maxActiveFootprintBytes),
                         ResourceSample::formatBytes(active.footprintPeakBytes)});
    }
    if (idle.footprintBytes > maxIdleFootprintBytes) {
        found.push_back({"idle footprint", ResourceSample::formatBytes(maxIdleFootprintBytes),
                         ResourceSample::formatBytes(idle.footprintBytes)});
    }
    // The unrounded value is compared, so 2.04 % breaches a limit of 2 % although both print as
    // "2.0%".
    if (idle.cpuPercent > maxIdleCPUPercent) {
        found.push_back({"idle CPU", percent(maxIdleCPUPercent, 1), percent(idle.cpuPercent, 1)});
    }
    if (reclaimResidualBytes > maxReclaimResidualBytes) {
        found.push_back({"reclaim residual", ResourceSample::formatBytes(maxReclaimResidualBytes),
                         ResourceSample::formatBytes(reclaimResidualBytes)});
    }
    return found;
}

}  // namespace murvel
