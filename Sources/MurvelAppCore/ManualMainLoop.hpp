#pragma once

// A main loop on virtual time for tests: nothing runs until the test
// advances the clock or drains the posted closures. Timers fire in order of
// due time (ties in order of starting), each with the clock set to its due
// time; closures posted from other threads run on the thread that drives
// the loop.

#include "MurvelAppCore/MainLoop.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace murvel {

class ManualMainLoop final : public MainLoop {
public:
    ManualMainLoop();

    void post(std::function<void()> closure) override;
    TimerID startTimer(std::chrono::nanoseconds delay, std::function<void()> closure) override;
    void cancelTimer(TimerID timer) override;
    TimePoint now() const override;
    WallTime wallNow() const override;

    // Runs the posted closures (also those they post) and the timers due now.
    void runPending();
    // Moves virtual time forward, running every timer that falls due on the
    // way and the posted closures before and after each.
    void advance(std::chrono::nanoseconds duration);
    // Waits in real time, up to the timeout, until a closure is posted, and
    // runs what is pending. False when nothing arrived.
    bool waitForPosted(std::chrono::milliseconds timeout);

    std::size_t pendingTimers() const;

private:
    bool runOnePosted();
    bool runOneDueTimer();

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
    // (due, id) → closure; ids grow, so ties run in starting order.
    std::map<std::pair<TimePoint, TimerID>, std::function<void()>> timers_;
    std::map<TimerID, TimePoint> dueByID_;
    TimerID nextID_ = 1;
    TimePoint now_;
    WallTime wallStart_;
    TimePoint start_;
};

}  // namespace murvel
