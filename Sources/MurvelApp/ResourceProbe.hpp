#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "MurvelCore/ResourceSample.hpp"

namespace murvel {

// What a process costs, read from the kernel for any process id. Every reader
// gives nothing when the kernel does not answer (the process is gone, /proc is
// not mounted, the field is missing).
namespace ProcessInfo {
// User plus system CPU time, nanoseconds.
std::optional<uint64_t> cpuNanos(pid_t pid);
// Resident set size (VmRSS), bytes.
std::optional<uint64_t> residentBytes(pid_t pid);
std::optional<int> threadCount(pid_t pid);
// Open descriptors; for the own process the descriptor used for the listing is not counted.
std::optional<int> fileDescriptorCount(pid_t pid);
// Installed physical memory; 0 when unknown.
uint64_t physicalMemoryBytes();
// Monotonic clock, nanoseconds.
uint64_t monotonicNanos();
}  // namespace ProcessInfo

namespace Memory {
// The own process's resident set; 0 when the query fails.
uint64_t residentBytes();
}  // namespace Memory

// Readings of one process with running peaks. One per owner, never copied;
// not synchronised.
class ResourceProbe {
public:
    struct Sources {
        std::function<std::optional<uint64_t>()> cpuNanos;
        std::function<uint64_t()> clockNanos;
        std::function<std::optional<uint64_t>()> footprintBytes;
        std::function<std::optional<int>()> threadCount;
        std::function<std::optional<int>()> fileDescriptorCount;
    };

    ResourceProbe();                    // the own process
    explicit ResourceProbe(pid_t pid);  // another process
    explicit ResourceProbe(Sources sources);
    ResourceProbe(const ResourceProbe&) = delete;
    ResourceProbe& operator=(const ResourceProbe&) = delete;

    // Percent of one core since the previous successful call; 0 on the first
    // call, when the clock did not advance, or when the CPU time is unreadable.
    double cpuPercent();
    // The same, but nothing when no figure could be measured: the CPU time is
    // unreadable (the previous reading is kept) or there was no previous reading.
    std::optional<double> cpuPercentReading();

    // Current footprint; 0 when unreadable. Does not touch the peak.
    uint64_t footprintBytes();
    std::optional<uint64_t> footprintReading();

    int threadCount();  // 0 when unreadable
    std::optional<int> fileDescriptorCount();

    ResourceSample sample(bool modelResident, std::optional<uint64_t> engineActiveBytes,
                          std::optional<uint64_t> engineCacheBytes, std::optional<uint64_t> enginePeakBytes);

private:
    Sources sources_;
    std::optional<uint64_t> lastCPUNanos_;
    std::optional<uint64_t> lastWallNanos_;
    uint64_t footprintPeak_ = 0;
    double cpuPeak_ = 0;
};

}  // namespace murvel
