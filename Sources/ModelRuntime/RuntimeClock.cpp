#include "ModelRuntime/RuntimeClock.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace murvel {

double SystemRuntimeClock::now() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SystemRuntimeClock::sleepUntil(double deadline, const std::function<bool()>& wakeEarly) {
    using namespace std::chrono;
    std::unique_lock lock(mutex_);
    // No deadline (or one beyond a year) waits on the condition alone: converting infinity or a
    // huge value to a time point overflows into the past and the wait would return at once, for ever.
    constexpr double longestWait = 365.0 * 24 * 3600;
    const double remaining = deadline - now();
    if (!std::isfinite(remaining) || remaining > longestWait) {
        changed_.wait(lock, wakeEarly);
        return;
    }
    const auto until =
        steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(std::max(0.0, remaining)));
    changed_.wait_until(lock, until, [&] { return wakeEarly() || now() >= deadline; });
}

void SystemRuntimeClock::wake() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

double ManualRuntimeClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualRuntimeClock::sleepUntil(double deadline, const std::function<bool()>& wakeEarly) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return wakeEarly() || now_ >= deadline; });
}

void ManualRuntimeClock::wake() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

void ManualRuntimeClock::advance(double seconds) {
    {
        std::lock_guard lock(mutex_);
        now_ += seconds;
    }
    changed_.notify_all();
}

}  // namespace murvel
