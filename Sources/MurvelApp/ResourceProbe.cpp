/*
 * Measures what a process costs, using kernel clocks, sysconf and /proc, and turns the readings
 * into CPU percentages and running peaks. The ProcessInfo functions keep no state; ResourceProbe
 * reaches them through the functions in Sources, so a caller can supply others. The probe
 * remembers the last CPU and wall times, which each successful CPU reading replaces, and two
 * peaks, which only sample raises. cpuPercent, cpuPercentReading and sample share that one
 * baseline, so a call to one shortens the interval the next one measures.
 */
#include "MurvelApp/ResourceProbe.hpp"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace murvel {

namespace {

std::string procPath(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Counts the entries of a /proc listing; listing the own descriptors opens one
// more, which `skipOwnDescriptor` leaves out.
std::optional<int> countEntries(const std::string& path, bool skipOwnDescriptor) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return std::nullopt;
    // With descriptors 0, 1 and 2 open, opendir may take 3; the listing then shows four entries
    // and three are counted.
    const std::string own = skipOwnDescriptor ? std::to_string(dirfd(dir)) : std::string();
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || (skipOwnDescriptor && name == own)) continue;
        ++count;
    }
    closedir(dir);
    return count;
}

std::optional<uint64_t> cpuNanosFromStat(pid_t pid) {
    std::ifstream file(procPath(pid, "stat"));
    std::string line;
    // Also fails when the file could not be opened, for instance because the process has ended.
    if (!std::getline(file, line)) return std::nullopt;
    // The command name may hold blanks and parentheses; fields resume after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "42 (a) b) S 1 ..." the last ')' is the one after b, so the first token is "S".
    // Splitting the whole line at blanks would shift every later field.
    std::istringstream fields(line.substr(close + 1));
    std::vector<std::string> tokens;
    for (std::string token; fields >> token;) tokens.push_back(token);
    // tokens[0] is field 3 (state); utime and stime are fields 14 and 15.
    if (tokens.size() < 13) return std::nullopt;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return std::nullopt;
    char* end = nullptr;
    // Field n sits at index n - 3, so 14 and 15 become 11 and 12, and at least 13 tokens are
    // needed.
    const unsigned long long user = std::strtoull(tokens[11].c_str(), &end, 10);
    const unsigned long long system = std::strtoull(tokens[12].c_str(), &end, 10);
    // Multiplying before dividing keeps fractions of a second: 150 ticks at 100 per second give
    // 1,500,000,000 ns, where dividing first would give one whole second.
    return (static_cast<uint64_t>(user) + static_cast<uint64_t>(system)) * 1'000'000'000ull /
           static_cast<uint64_t>(ticksPerSecond);
}

}  // namespace

namespace ProcessInfo {

std::optional<uint64_t> cpuNanos(pid_t pid) {
    // The process CPU clock has nanosecond resolution; /proc/<pid>/stat only clock ticks.
    clockid_t clock{};
    timespec ts{};
    // Both calls must succeed; otherwise the coarser tick count from /proc is used.
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
        return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
    }
    return cpuNanosFromStat(pid);
}

std::optional<uint64_t> residentBytes(pid_t pid) {
    std::ifstream file(procPath(pid, "status"));
    for (std::string line; std::getline(file, line);) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test.
        if (line.rfind("VmRSS:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        unsigned long long kib = 0;
        std::string unit;
        // The kernel's "kB" here means 1024 bytes, so "VmRSS: 2048 kB" gives 2,097,152. Another
        // unit yields nothing instead of a wrongly scaled figure.
        if (!(fields >> kib >> unit) || unit != "kB") return std::nullopt;
        return static_cast<uint64_t>(kib) * 1024ull;
    }
    // Reached when the file cannot be read or has no VmRSS line, as for a kernel thread.
    return std::nullopt;
}

std::optional<int> threadCount(pid_t pid) {
    auto count = countEntries(procPath(pid, "task"), false);
    // A live process has at least one thread, so an empty listing counts as unreadable.
    if (!count || *count == 0) return std::nullopt;
    return count;
}

std::optional<int> fileDescriptorCount(pid_t pid) {
    // The listing's descriptor belongs to this process. Leaving out its number for another pid
    // could drop one of that process's real descriptors.
    return countEntries(procPath(pid, "fd"), pid == getpid());
}

uint64_t physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which would become a huge number once converted to unsigned.
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

uint64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The clock's starting point is arbitrary, so only differences between two readings mean
    // anything.
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace ProcessInfo

uint64_t Memory::residentBytes() {
    return ProcessInfo::residentBytes(getpid()).value_or(0);
}

namespace {
ResourceProbe::Sources sourcesFor(pid_t pid) {
    // The order must follow the members of Sources. The CPU and footprint readers have the same
    // type, as do the two counts, so a swap would still compile.
    return {
        [pid] { return ProcessInfo::cpuNanos(pid); },
        [] { return ProcessInfo::monotonicNanos(); },
        [pid] { return ProcessInfo::residentBytes(pid); },
        [pid] { return ProcessInfo::threadCount(pid); },
        [pid] { return ProcessInfo::fileDescriptorCount(pid); },
    };
}
}  // namespace

ResourceProbe::ResourceProbe() : ResourceProbe(getpid()) {}
ResourceProbe::ResourceProbe(pid_t pid) : sources_(sourcesFor(pid)) {}
ResourceProbe::ResourceProbe(Sources sources) : sources_(std::move(sources)) {}

// CPU time going from 2.0 s to 2.5 s while the wall clock advances 1 s gives 50. Two cores kept
// busy give 200, so the figure is not capped at 100.
std::optional<double> ResourceProbe::cpuPercentReading() {
    const auto cpu = sources_.cpuNanos();
    if (!cpu) return std::nullopt;
    const uint64_t wall = sources_.clockNanos();
    std::optional<double> result;
    if (lastCPUNanos_ && lastWallNanos_) {
        // Once an earlier reading exists the result is at least 0, and a clock that has not
        // advanced leaves it there, avoiding a division by zero.
        result = 0.0;
        if (wall > *lastWallNanos_) {
            // A CPU clock read a hair before the previous one must not wrap around.
            const uint64_t cpuDelta = *cpu > *lastCPUNanos_ ? *cpu - *lastCPUNanos_ : 0;
            result = static_cast<double>(cpuDelta) / static_cast<double>(wall - *lastWallNanos_) * 100.0;
        }
    }
    // Stored even when no figure came out: the first call returns nothing but sets the baseline
    // for the second.
    lastCPUNanos_ = cpu;
    lastWallNanos_ = wall;
    return result;
}

double ResourceProbe::cpuPercent() {
    return cpuPercentReading().value_or(0.0);
}

std::optional<uint64_t> ResourceProbe::footprintReading() {
    auto bytes = sources_.footprintBytes();
    if (bytes && *bytes == 0) return std::nullopt;  // a live process is never empty
    return bytes;
}

uint64_t ResourceProbe::footprintBytes() {
    return footprintReading().value_or(0);
}

int ResourceProbe::threadCount() {
    return sources_.threadCount().value_or(0);
}

std::optional<int> ResourceProbe::fileDescriptorCount() {
    return sources_.fileDescriptorCount();
}

ResourceSample ResourceProbe::sample(bool modelResident, std::optional<uint64_t> engineActiveBytes,
                                     std::optional<uint64_t> engineCacheBytes,
                                     std::optional<uint64_t> enginePeakBytes) {
    const uint64_t footprint = footprintBytes();
    // An unreadable footprint arrives as 0 and so cannot lower the peak. Readings taken outside
    // sample do not enter either peak.
    footprintPeak_ = std::max(footprintPeak_, footprint);
    // Read once and kept, because a second call would measure only the tiny interval since this
    // one.
    const double cpu = cpuPercent();
    cpuPeak_ = std::max(cpuPeak_, cpu);
    ResourceSample sample;
    sample.footprintBytes = footprint;
    sample.footprintPeakBytes = footprintPeak_;
    sample.cpuPercent = cpu;
    sample.cpuPeakPercent = cpuPeak_;
    sample.threadCount = threadCount();
    sample.fileDescriptorCount = fileDescriptorCount();
    sample.engineActiveBytes = engineActiveBytes;
    sample.engineCacheBytes = engineCacheBytes;
    sample.enginePeakBytes = enginePeakBytes;
    sample.modelResident = modelResident;
    return sample;
}

}  // namespace murvel
