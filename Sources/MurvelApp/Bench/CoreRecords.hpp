#pragma once

// The core records the benchmark and the probe use. A private stand-in until
// the core module ships them; the using-declarations at the end fail loudly if
// both ever meet in one translation unit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MurvelCore/ModelChoice.hpp"

namespace murvel::standin {

using murvel::ModelChoice;

struct ResourceSample {
  uint64_t footprintBytes = 0;
  uint64_t footprintPeakBytes = 0;
  double cpuPercent = 0;
  double cpuPeakPercent = 0;
  int threadCount = 0;
  std::optional<int> fileDescriptorCount;
  std::optional<uint64_t> gpuActiveBytes;
  std::optional<uint64_t> gpuCacheBytes;
  std::optional<uint64_t> gpuPeakBytes;
  bool modelResident = false;

  static std::string formatBytes(uint64_t bytes);
  bool operator==(const ResourceSample&) const = default;
};

struct ResourceBudget {
  struct Breach {
    std::string metric;
    std::string limit;
    std::string actual;
    bool operator==(const Breach&) const = default;
  };

  uint64_t maxActiveFootprintBytes = 0;
  uint64_t maxIdleFootprintBytes = 0;
  double maxIdleCPUPercent = 0;
  uint64_t maxReclaimResidualBytes = 0;

  static ResourceBudget forModel(const ModelChoice& choice, uint64_t physicalMemoryBytes);
  std::vector<Breach> breaches(const ResourceSample& active, const ResourceSample& idle,
                               uint64_t reclaimResidualBytes) const;
};

}  // namespace murvel::standin

namespace murvel {
using standin::ResourceBudget;
using standin::ResourceSample;
}  // namespace murvel
