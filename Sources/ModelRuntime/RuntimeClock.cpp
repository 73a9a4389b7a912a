#include "ModelRuntime/RuntimeClock.hpp"

#include <chrono>

namespace murvel {

double SystemRuntimeClock::now() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SystemRuntimeClock::sleepUntil(double deadline, const std::function<bool()>& wakeEarly) {
    using namespace std::chrono;
    std::unique_lock lock(mutex_);
    auto until = steady_clock::time_point(duration_cast<steady_clock::duration>(duration<double>(deadline)));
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

} // namespace murvel
