#pragma once

// The main thread's event loop as the pipeline uses it: closures posted from
// any thread, one-shot timers, and the clocks. The real loop is the GLib
// main loop that the input method and the user interface share; tests use
// ManualMainLoop, whose virtual time advances only when told to.

#include <chrono>
#include <cstdint>
#include <functional>

namespace murvel {

class MainLoop {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;
    using TimerID = std::uint64_t;  // never 0

    virtual ~MainLoop() = default;

    // Thread-safe; the closure runs on the main thread, in posting order.
    virtual void post(std::function<void()> closure) = 0;
    // Main thread only. Runs the closure once, on the main thread, after the
    // delay (a negative delay counts as 0).
    virtual TimerID startTimer(std::chrono::nanoseconds delay, std::function<void()> closure) = 0;
    // Main thread only; harmless for a timer that fired or was cancelled.
    virtual void cancelTimer(TimerID timer) = 0;

    // Monotonic time, for deadlines and latencies.
    virtual TimePoint now() const = 0;
    // Wall-clock time, for the end of a pause.
    virtual WallTime wallNow() const = 0;
};

}  // namespace murvel
