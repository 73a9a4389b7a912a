#include "LocalLM/ThreadChooser.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace murvel
