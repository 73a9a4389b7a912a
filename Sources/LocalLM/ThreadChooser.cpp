/*
 * Turns CPU usage from /proc/stat into a thread count for the shared pool, so that decode gives
 * way to cores other work keeps busy. beforeStep() drives it: it takes a sample, threadsLeftFree()
 * compares that with the previous one, and settledThreadCount() limits how fast the count may
 * rise. The previous sample and its result sit in function statics behind one mutex, so callers
 * share a single history. A decision needs two valid samples from the same thread over the same
 * pool; the first only sets a baseline.
 */
#include "LocalLM/ThreadChooser.hpp"

#include "LocalLM/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace murvel {
namespace {

std::atomic<bool> chooserEnabled{true};

// The cores of this process's affinity when they are fewer than the online ones; else none (all count).
const std::vector<int>& restrictedCpus() {
    // Worked out once, so an affinity changed later goes unnoticed here. A failed query also gives
    // the empty list, which readers take as every core.
    static const std::vector<int> cpus = [] {
        std::vector<int> list;
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return list;
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (online <= 0 || CPU_COUNT(&allowed) >= online) return list;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) list.push_back(cpu);
        return list;
    }();
    return cpus;
}

}  // namespace

CpuTimes parseCpuTimes(std::string_view stat, std::span<const int> cpus, long ticksPerSecond) {
    CpuTimes times;
    if (ticksPerSecond <= 0) return times;
    double busyTicks = 0, totalTicks = 0;
    int found = 0;
    while (!stat.empty() && stat.starts_with("cpu")) {
        const std::size_t end = std::min(stat.find('\n'), stat.size());
        const std::string line(stat.substr(0, end));
        stat.remove_prefix(std::min(end + 1, stat.size()));
        int cpu = -1;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        int fields = 0;
        if (line.size() > 3 && line[3] == ' ')
            fields = std::sscanf(line.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system,
                                 &idle, &iowait, &irq, &softirq, &steal);
        else
            fields = std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice,
                                 &system, &idle, &iowait, &irq, &softirq, &steal) - 1;
        // The core number is already subtracted, so four means user, nice, system and idle were
        // all read; later columns that are absent stay 0.
        if (fields < 4) continue;
        // The summary line leaves cpu at -1, so it is picked only without a list and is never
        // added on top of single cores.
        const bool wanted = cpus.empty() ? cpu < 0 : std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
        if (!wanted) continue;
        // Guest time is inside user time already; time stolen by the host is not ours to take either.
        const double busy = double(user + nice + system + irq + softirq + steal);
        busyTicks += busy;
        totalTicks += busy + double(idle + iowait);
        ++found;
        if (cpus.empty()) break;
    }
    // A listed core without a line makes the sample invalid, since a sum over fewer cores could
    // not be compared with another sample.
    if (found == 0 || (!cpus.empty() && found != int(cpus.size()))) return times;
    times.busy = busyTicks / double(ticksPerSecond);
    times.total = totalTicks / double(ticksPerSecond);
    times.valid = true;
    return times;
}

CpuTimes readCpuTimes() {
    CpuTimes times;
    int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return times;
    // The per-core lines come first; the first line alone (all cores) when every core counts.
    const std::vector<int>& cpus = restrictedCpus();
    std::string text(cpus.empty() ? 256 : 32768, '\0');
    ssize_t got = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (got <= 0) return times;
    text.resize(std::size_t(got));
    times = parseCpuTimes(text, cpus, ::sysconf(_SC_CLK_TCK));
    if (!times.valid) return times;
    timespec own{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return CpuTimes{};
    // This is the whole process's time; beforeStep() overwrites it with the pool's before
    // comparing.
    times.self = double(own.tv_sec) + double(own.tv_nsec) * 1e-9;
    return times;
}

int threadsLeftFree(const CpuTimes& before, const CpuTimes& after, int cores, int asked) {
    asked = std::max(1, asked);
    double total = after.total - before.total;
    if (!before.valid || !after.valid || total <= 0 || cores <= 0) return asked;
    double others = (after.busy - before.busy) - (after.self - before.self);
    // With 8 cores, total up 0.8 s, busy up 0.5 s and self up 0.2 s, others used 0.3 s, which is 3
    // cores, so 5 are free. The clamp absorbs a negative share, possible because busy and self
    // come from different clocks.
    double busyCores = std::clamp(others / total, 0.0, 1.0) * cores;
    int free = cores - int(std::lround(busyCores));
    return std::clamp(free, 1, asked);
}

int settledThreadCount(int current, int freeNow, int freeBefore) {
    if (freeNow <= current) return freeNow;
    // On 4 threads, readings of 5 and then 7 give 5, while 3 and then 7 stay at 4.
    return std::max(current, std::min(freeNow, freeBefore));
}

// Must run on the thread that drives the pool, as the first clock covers only its caller.
double poolCpuSeconds() {
    timespec own{};
    double seconds = 0;
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own) == 0)
        seconds = double(own.tv_sec) + double(own.tv_nsec) * 1e-9;
    return seconds + ThreadPool::shared().workersCpuSeconds();
}

void ThreadChooser::setEnabled(bool enabled) {
    chooserEnabled.store(enabled);
    if (!enabled) {
        ThreadPool& pool = ThreadPool::shared();
        pool.setActiveThreadCount(pool.threadCount());
    }
}

bool ThreadChooser::enabled() {
    return chooserEnabled.load();
}

void ThreadChooser::beforeStep() {
    using Clock = std::chrono::steady_clock;
    static std::mutex mutex;
    static Clock::time_point lastLook;
    static CpuTimes last;
    static int looks = 0, freeBefore = 0;
    static std::thread::id lastCaller;
    static const ThreadPool* lastPool = nullptr;
    if (!chooserEnabled.load(std::memory_order_relaxed)) return;
    // A second caller skips its look rather than delaying its step.
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    Clock::time_point now = Clock::now();
    // An invalid last sample is retried at the next call, without waiting out the interval.
    if (last.valid && std::chrono::duration<double>(now - lastLook).count() < (looks > 1 ? interval : firstInterval))
        return;
    CpuTimes times = readCpuTimes();
    if (times.valid) times.self = poolCpuSeconds();
    // The caller's clock is its own thread's, the workers' the pool's: a look from another thread, or
    // over a replaced pool, starts afresh.
    ThreadPool& pool = ThreadPool::shared();
    const std::thread::id caller = std::this_thread::get_id();
    if (caller != lastCaller || &pool != lastPool) last.valid = false;
    lastCaller = caller;
    lastPool = &pool;
    if (pool.threadCount() > 1 && last.valid) {
        // The cores this process may use, whose others' share readCpuTimes() measures.
        static const int cores = ThreadPool::hardwareThreads();
        const int freeNow = threadsLeftFree(last, times, cores, pool.threadCount());
        // The first reading has nothing before it to agree with.
        if (looks <= 1) freeBefore = freeNow;
        pool.setActiveThreadCount(settledThreadCount(pool.activeThreadCount(), freeNow, freeBefore));
        // Stores the raw reading, not the settled count, so the next look can confirm a rise that
        // was held back.
        freeBefore = freeNow;
    }
    ++looks;
    last = times;
    lastLook = now;
}

}  // namespace murvel
