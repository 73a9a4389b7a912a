#include "LocalLM/ThreadChooser.hpp"

#include "LocalLM/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <sched.h>

namespace murvel {
namespace {

CpuTimes sample(double busy, double total, double self) {
    return CpuTimes{busy, total, self, true};
}

// Samples 1 s apart on 8 cores (8 s of core time): the cores others kept busy go to them, rounded.
TEST(ThreadChooser, LeavesTheCoresOthersKeepBusy) {
    const CpuTimes start = sample(100, 1000, 10);
    struct Case {
        double busy, self;
        int asked, expected;
    } cases[] = {
        {0.2, 0.0, 8, 8},                    // quiet machine
        {8.0, 8.0, 8, 8},                    // all busy, all of it ours
        {3.0, 0.0, 8, 5},                    // three other busy processes while we were idle
        {8.0, 5.0, 8, 5},                    // the same while we ran on five cores
        {3.6, 0.0, 8, 4},                    // rounded to the nearest core
        {3.4, 0.0, 8, 5}, {8.0, 0.0, 8, 1},  // never below one
        {3.0, 0.0, 4, 4},                    // never above what was asked
        {2.0, 2.5, 8, 8},                    // our own time counted past the machine's (clock granularity)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.busy) + " busy, " + std::to_string(c.self) + " ours");
        EXPECT_EQ(threadsLeftFree(start, sample(100 + c.busy, 1008, 10 + c.self), 8, c.asked), c.expected);
    }
    // Without two readable samples the count stays as asked.
    EXPECT_EQ(threadsLeftFree(CpuTimes{}, sample(108, 1008, 10), 8, 6), 6);
    EXPECT_EQ(threadsLeftFree(start, start, 8, 6), 6);
}

// Fewer threads at once; more only as far as the last two looks both allow.
TEST(ThreadChooser, DropsAtOnceAndRisesWhenTwoLooksAgree) {
    struct Case {
        int current, freeNow, freeBefore, expected;
    } cases[] = {
        {8, 5, 8, 5}, {6, 5, 6, 5},  // fewer free cores: down at once
        {5, 6, 5, 5},                // one look with more free cores is not enough
        {5, 8, 6, 6}, {5, 8, 8, 8},  // up as far as both looks allow
        {5, 5, 8, 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settledThreadCount(c.current, c.freeNow, c.freeBefore), c.expected)
            << c.current << " " << c.freeNow << " " << c.freeBefore;
}

// Under taskset only the allowed cores' lines count: others busy elsewhere leave ours free.
TEST(ThreadChooser, CountsOnlyTheCoresItMayRunOn) {
    const std::string stat =
        "cpu  700 0 100 1200 0 0 0 0 0 0\n"
        "cpu0 100 0 0 900 0 0 0 0 0 0\n"
        "cpu1 200 0 0 100 0 0 0 0 0 0\n"
        "cpu2 400 0 100 200 0 0 0 0 0 0\n"
        "intr 12345 1 2 3\n";
    const CpuTimes all = parseCpuTimes(stat, {}, 100);
    ASSERT_TRUE(all.valid);
    EXPECT_DOUBLE_EQ(all.busy, 8.0);
    EXPECT_DOUBLE_EQ(all.total, 20.0);
    const int firstTwo[] = {0, 1};
    const CpuTimes some = parseCpuTimes(stat, firstTwo, 100);
    ASSERT_TRUE(some.valid);
    EXPECT_DOUBLE_EQ(some.busy, 3.0);
    EXPECT_DOUBLE_EQ(some.total, 13.0);
    const int missing[] = {0, 7};
    EXPECT_FALSE(parseCpuTimes(stat, missing, 100).valid);
    EXPECT_FALSE(parseCpuTimes("garbage", {}, 100).valid);
}

// A process held to one core (taskset) gets a pool of one thread, not one per machine core.
TEST(ThreadChooser, TheCoreCountIsTheAffinitys) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(ThreadPool::hardwareThreads(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(ThreadPool::hardwareThreads(), CPU_COUNT(&before));
}

TEST(ThreadChooser, ReadsTheMachinesAndItsOwnCpuTime) {
    CpuTimes first = readCpuTimes();
    ASSERT_TRUE(first.valid);
    volatile double spin = 0;
    for (int i = 0; i < 20000000; ++i) spin = spin + 1;
    CpuTimes second = readCpuTimes();
    ASSERT_TRUE(second.valid);
    EXPECT_GT(second.self, first.self);
    EXPECT_GE(second.busy, first.busy);
    EXPECT_GE(second.total, second.busy);
}

// A busy thread of this process outside the pool (the agent's main loop, say) is not decode's: it
// counts against the free cores like another process.
TEST(ThreadChooser, BusyThreadsOutsideThePoolCountAsOthers) {
    auto processSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    };
    // The pool's workers start spinning when it is made: made first and left to fall asleep. The
    // process is read outside the pool's reads, so that a worker's time between two of them (on a
    // loaded machine) counts for the process, never for the pool alone.
    ThreadPool::shared();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double processBefore = processSeconds();
    const double poolBefore = poolCpuSeconds();
    std::thread busy([] {
        timespec t{};
        do clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        while (double(t.tv_sec) + double(t.tv_nsec) * 1e-9 < 0.05);
    });
    busy.join();
    const double poolUsed = poolCpuSeconds() - poolBefore;
    const double processUsed = processSeconds() - processBefore;
    EXPECT_GE(processUsed, 0.05);
    EXPECT_LT(poolUsed, processUsed - 0.04);
}

}  // namespace
}  // namespace murvel
