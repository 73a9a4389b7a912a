/*
 * Drives posted closures and timers on a virtual clock that moves only in advance. Every public
 * call takes the same mutex, and closures run with it released, so they may post, start or cancel
 * timers themselves. timers_ is ordered by due time and id, while dueByID_ gives the due time
 * needed to find a timer by id; the two maps are always changed together.
 */
#include "MurvelAppCore/ManualMainLoop.hpp"

namespace murvel {

// start_ copies now_, which works because now_ is declared before it in the class.
ManualMainLoop::ManualMainLoop()
    // A fixed, non-zero origin keeps default-constructed instants in the past.
    : now_(TimePoint{} + std::chrono::hours(1)),
      wallStart_(WallTime{} + std::chrono::hours(24 * 365 * 50)),
      start_(now_) {}

void ManualMainLoop::post(std::function<void()> closure) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(closure));
    }
    posted_.notify_all();
}

MainLoop::TimerID ManualMainLoop::startTimer(std::chrono::nanoseconds delay, std::function<void()> closure) {
    if (delay.count() < 0) delay = std::chrono::nanoseconds(0);
    std::lock_guard lock(mutex_);
    const TimerID id = nextID_++;
    // A zero delay makes the timer due at once, but it still waits for the next run of the loop.
    const TimePoint due = now_ + std::chrono::duration_cast<Clock::duration>(delay);
    timers_.emplace(std::make_pair(due, id), std::move(closure));
    dueByID_.emplace(id, due);
    return id;
}

void ManualMainLoop::cancelTimer(TimerID timer) {
    std::lock_guard lock(mutex_);
    const auto found = dueByID_.find(timer);
    if (found == dueByID_.end()) return;
    timers_.erase(std::make_pair(found->second, timer));
    dueByID_.erase(found);
}

MainLoop::TimePoint ManualMainLoop::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

MainLoop::WallTime ManualMainLoop::wallNow() const {
    std::lock_guard lock(mutex_);
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

bool ManualMainLoop::runOnePosted() {
    std::function<void()> closure;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        // The closure is moved out and called after the lock ends, because the mutex is not
        // recursive and the closure may call back into the loop.
        closure = std::move(queue_.front());
        queue_.pop_front();
    }
    closure();
    return true;
}

bool ManualMainLoop::runOneDueTimer() {
    std::function<void()> closure;
    {
        std::lock_guard lock(mutex_);
        if (timers_.empty() || timers_.begin()->first.first > now_) return false;
        auto first = timers_.begin();
        closure = std::move(first->second);
        // The id is forgotten before the closure runs, so a closure that cancels its own timer
        // finds nothing to do.
        dueByID_.erase(first->first.second);
        timers_.erase(first);
    }
    closure();
    return true;
}

void ManualMainLoop::runPending() {
    // Posted closures go first: a timer runs only when the queue is empty, and the queue is
    // drained again after each timer.
    while (runOnePosted() || runOneDueTimer()) {
    }
}

void ManualMainLoop::advance(std::chrono::nanoseconds duration) {
    TimePoint target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + std::chrono::duration_cast<Clock::duration>(duration);
    }
    runPending();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (timers_.empty() || timers_.begin()->first.first > target) break;
            // With timers due in 10 and 30 ms, advance(20 ms) sets the clock to 10, runs the
            // first, then ends at 20 with the second still waiting. The max keeps time from going
            // back when a closure has itself advanced the loop.
            now_ = std::max(now_, timers_.begin()->first.first);
        }
        runPending();
    }
    {
        std::lock_guard lock(mutex_);
        now_ = std::max(now_, target);
    }
    runPending();
}

bool ManualMainLoop::waitForPosted(std::chrono::milliseconds timeout) {
    bool arrived;
    {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and a closure posted before the wait began.
        arrived = posted_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
    }
    runPending();
    return arrived;
}

std::size_t ManualMainLoop::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

}  // namespace murvel
