#include "ModelRuntime/RuntimeClock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace murvel {
namespace {

// Without a deadline the idle timer must sleep until woken, not return at once.
TEST(SystemRuntimeClock, NoDeadlineWaitsForAWakeInsteadOfSpinning) {
    for (double deadline : {std::numeric_limits<double>::infinity(), 1e300, std::numeric_limits<double>::max()}) {
        SCOPED_TRACE(deadline);
        SystemRuntimeClock clock;
        std::atomic<int> asked{0};
        std::atomic<bool> stop{false}, returned{false};
        std::thread sleeper([&] {
            clock.sleepUntil(deadline, [&] {
                ++asked;
                return stop.load();
            });
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Returning early makes the idle timer's loop call again at once: 100 % of a core.
        EXPECT_FALSE(returned.load());
        EXPECT_LE(asked.load(), 3);
        stop = true;
        clock.wake();
        sleeper.join();
    }
}

TEST(SystemRuntimeClock, AFiniteDeadlineStillEnds) {
    SystemRuntimeClock clock;
    const double start = clock.now();
    clock.sleepUntil(start + 0.02, [] { return false; });
    EXPECT_GE(clock.now(), start + 0.02);
    clock.sleepUntil(start - 5, [] { return false; });  // a past deadline returns at once
}

}  // namespace
}  // namespace murvel
