/*
 * Sets the memory and CPU limits for a model and compares measured samples with them. forModel
 * derives a budget from the download size and the installed memory; breaches then returns one
 * record per exceeded limit, with limit and actual value already formatted for display.
 */
#include "MurvelApp/Bench/CoreRecords.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace murvel::standin {

namespace {
constexpr uint64_t kMiB = 1024ull * 1024ull;

std::string formatPercent(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f%%", value);
  return buffer;
}
}  // namespace

std::string ResourceSample::formatBytes(uint64_t bytes) {
  // Units are binary: 512 MiB prints as "512 MB" and 1536 MiB as "1.50 GB".
  const double mb = static_cast<double>(bytes) / static_cast<double>(kMiB);
  char buffer[64];
  if (mb < 1024) {
    std::snprintf(buffer, sizeof buffer, "%.0f MB", mb);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f GB", mb / 1024);
  }
  return buffer;
}

ResourceBudget ResourceBudget::forModel(const ModelChoice& choice, uint64_t physicalMemoryBytes) {
  // Unknown memory (0) gives the largest possible cap, so it never wins the std::min below.
  const uint64_t ramCap = physicalMemoryBytes == 0
                              ? std::numeric_limits<uint64_t>::max()
                              : static_cast<uint64_t>(static_cast<double>(physicalMemoryBytes) * 0.7);
  // A negative download size is raised to 0 before the cast, which would otherwise turn it into a
  // huge unsigned number.
  const uint64_t modelBytes = static_cast<uint64_t>(std::max<int64_t>(choice.approxDownloadMB, 0)) * kMiB;
  uint64_t maxActive = ramCap;
  // One and a half times the download plus 400 MiB, held below 70% of memory. A 2000 MB model gets
  // 3400 MiB on an 8 GiB machine, but about 2867 MiB on a 4 GiB one, where the cap is lower.
  if (modelBytes > 0) maxActive = std::min(ramCap, modelBytes + modelBytes / 2 + 400 * kMiB);
  return {maxActive, 300 * kMiB, 2.0, 200 * kMiB};
}

std::vector<ResourceBudget::Breach> ResourceBudget::breaches(const ResourceSample& active,
                                                             const ResourceSample& idle,
                                                             uint64_t reclaimResidualBytes) const {
  std::vector<Breach> result;
  // The active check uses the peak footprint, the idle check the current one. Comparisons are
  // strict, so a value equal to its limit passes.
  if (active.footprintPeakBytes > maxActiveFootprintBytes) {
    result.push_back({"active footprint", ResourceSample::formatBytes(maxActiveFootprintBytes),
                      ResourceSample::formatBytes(active.footprintPeakBytes)});
  }
  if (idle.footprintBytes > maxIdleFootprintBytes) {
    result.push_back({"idle footprint", ResourceSample::formatBytes(maxIdleFootprintBytes),
                      ResourceSample::formatBytes(idle.footprintBytes)});
  }
  if (idle.cpuPercent > maxIdleCPUPercent) {
    result.push_back({"idle CPU", formatPercent(maxIdleCPUPercent), formatPercent(idle.cpuPercent)});
  }
  if (reclaimResidualBytes > maxReclaimResidualBytes) {
    result.push_back({"reclaim residual", ResourceSample::formatBytes(maxReclaimResidualBytes),
                      ResourceSample::formatBytes(reclaimResidualBytes)});
  }
  return result;
}

}  // namespace murvel::standin
