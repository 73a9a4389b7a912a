#include "LocalLM/ThreadChooser.hpp"

#include "LocalLM/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace murvel {
namespace {

std::atomic<bool> chooserEnabled{true};

}  // namespace

CpuTimes readCpuTimes() {
    CpuTimes times;
    int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return times;
    // Only the first line (all cores together) is read.
    char text[256];
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return times;
    text[got] = '\0';
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (std::sscanf(text, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait, &irq,
                    &softirq, &steal) < 4)
        return times;
    long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return times;
    timespec own{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return times;
    // Guest time is inside user time already; time stolen by the host is not ours to take either.
    double busy = double(user + nice + system + irq + softirq + steal);
    times.busy = busy / double(ticks);
    times.total = (busy + double(idle + iowait)) / double(ticks);
    times.self = double(own.tv_sec) + double(own.tv_nsec) * 1e-9;
    times.valid = true;
    return times;
}

int threadsLeftFree(const CpuTimes& before, const CpuTimes& after, int cores, int asked) {
    asked = std::max(1, asked);
    double total = after.total - before.total;
    if (!before.valid || !after.valid || total <= 0 || cores <= 0) return asked;
    double others = (after.busy - before.busy) - (after.self - before.self);
    double busyCores = std::clamp(others / total, 0.0, 1.0) * cores;
    int free = cores - int(std::lround(busyCores));
    return std::clamp(free, 1, asked);
}

int settledThreadCount(int current, int freeNow, int freeBefore) {
    if (freeNow <= current) return freeNow;
    return std::max(current, std::min(freeNow, freeBefore));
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
    if (!chooserEnabled.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    Clock::time_point now = Clock::now();
    if (last.valid && std::chrono::duration<double>(now - lastLook).count() < (looks > 1 ? interval : firstInterval))
        return;
    CpuTimes times = readCpuTimes();
    ThreadPool& pool = ThreadPool::shared();
    if (pool.threadCount() > 1) {
        static const int cores = int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
        const int freeNow = threadsLeftFree(last, times, cores, pool.threadCount());
        // The first reading has nothing before it to agree with.
        if (looks <= 1) freeBefore = freeNow;
        pool.setActiveThreadCount(settledThreadCount(pool.activeThreadCount(), freeNow, freeBefore));
        freeBefore = freeNow;
    }
    ++looks;
    last = times;
    lastLook = now;
}

}  // namespace murvel
