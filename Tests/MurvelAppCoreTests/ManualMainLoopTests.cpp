/*
 * Drives a main loop by hand to check its two sources of work. Timers fire in virtual time while
 * advance moves the clock, and closures posted from another thread run on the thread that waits
 * for them.
 */
#include "MurvelAppCore/BackgroundRunner.hpp"
#include "MurvelAppCore/ManualMainLoop.hpp"

#include <gtest/gtest.h>

#include <string>

namespace murvel {
namespace {

using std::chrono::milliseconds;

TEST(ManualMainLoop, TimersFireInDueOrderAtTheirOwnTime) {
    ManualMainLoop loop;
    const auto start = loop.now();
    std::string order;
    std::vector<long> at;
    const auto note = [&](char c) {
        // The character is captured by copy because the parameter is gone once note returns, long
        // before the timer fires.
        return [&, c] {
            order += c;
            at.push_back(static_cast<long>(std::chrono::duration_cast<milliseconds>(loop.now() - start).count()));
        };
    };
    loop.startTimer(milliseconds(30), note('c'));
    loop.startTimer(milliseconds(10), note('a'));
    loop.startTimer(milliseconds(10), note('b'));  // a tie runs in starting order
    const auto cancelled = loop.startTimer(milliseconds(20), note('x'));
    // A negative delay counts as due at once, so this timer runs first although it was started
    // last.
    loop.startTimer(milliseconds(-5), note('0'));
    loop.cancelTimer(cancelled);
    loop.cancelTimer(cancelled);  // harmless twice
    loop.advance(milliseconds(25));
    EXPECT_EQ(order, "0ab");
    // Each callback sees the clock at its own due time, 10 for a and b, not at 25 where the
    // advance ends.
    EXPECT_EQ(at, (std::vector<long>{0, 10, 10}));
    EXPECT_EQ(loop.now() - start, milliseconds(25));
    // A timer started by a timer runs within the same advance when it falls due.
    loop.startTimer(milliseconds(1), [&] { loop.startTimer(milliseconds(2), note('d')); });
    // From 25 the clock goes to 35: the outer timer fires at 26 and starts d for 28, which still
    // precedes c at 30.
    loop.advance(milliseconds(10));
    EXPECT_EQ(order, "0abdc");
    EXPECT_EQ(at, (std::vector<long>{0, 10, 10, 28, 30}));
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(ManualMainLoop, ClosuresPostedFromAnotherThreadRunOnTheDrivingThread) {
    ManualMainLoop loop;
    const auto mainThread = std::this_thread::get_id();
    bool ranOnMain = false;
    {
        ThreadBackgroundRunner runner;
        runner.run([&] { loop.post([&] { ranOnMain = std::this_thread::get_id() == mainThread; }); });
        // The posted closure runs inside this call, so ranOnMain is written on this thread and
        // needs no lock.
        EXPECT_TRUE(loop.waitForPosted(milliseconds(5000)));
    }
    EXPECT_TRUE(ranOnMain);
    // The only closure has already run, so this wait finds nothing and reports false.
    EXPECT_FALSE(loop.waitForPosted(milliseconds(1)));
    // Wall time follows virtual time.
    const auto wall = loop.wallNow();
    loop.advance(milliseconds(1500));
    EXPECT_EQ(loop.wallNow() - wall, milliseconds(1500));
}

}  // namespace
}  // namespace murvel
