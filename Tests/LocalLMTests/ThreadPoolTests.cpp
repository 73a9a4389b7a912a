#include "LocalLM/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace murvel {
namespace {

// Loading runs the layers in parallel and each layer repacks its matrices with a parallelFor of its
// own: the inner one must run, not wait for threads that are busy with the outer one.
TEST(ThreadPool, ParallelForInsideParallelForVisitsEveryIndexOnce) {
    ThreadPool pool(4);
    std::vector<std::atomic<int>> visits(16 * 100);
    pool.parallelFor(16, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t outer = begin; outer < end; ++outer)
            pool.parallelFor(100, 1, [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t inner = b; inner < e; ++inner) ++visits[std::size_t(outer * 100 + inner)];
            });
    });
    for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << i;
}

// Decode runs a hundred small jobs per token back to back: each must have run every chunk exactly once
// by the time parallelFor returns, however the chunks fall to threads and whether they found the job
// spinning, yielding, asleep or loading memory ahead (empty ranges, more than a thread loads, and ranges
// for some threads or all among them).
TEST(ThreadPool, BackToBackJobsAreCompleteWhenTheyReturn) {
    ThreadPool pool(4);
    std::vector<int> visits(300);
    std::vector<char> memory(3 << 20);
    const MemoryRange ahead[] = {{memory.data(), 100},
                                 {memory.data() + 100, 0},
                                 {memory.data() + 200, 3 << 19},
                                 {memory.data(), memory.size()},
                                 {memory.data(), 64},
                                 {memory.data() + 64, 4096, 0b1010},
                                 {memory.data(), memory.size(), ~std::uint64_t(0)}};
    for (int job = 0; job < 3000; ++job) {
        const std::int64_t n = 1 + job * 37 % 300;
        std::fill(visits.begin(), visits.end(), 0);
        const std::span<const MemoryRange> readNext(ahead, std::size_t(job % 9 < 7 ? job % 9 + 1 : 0));
        pool.parallelFor(
            n, 1 + job % 5,
            [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t i = begin; i < end; ++i) ++visits[std::size_t(i)];
            },
            readNext);
        for (std::int64_t i = 0; i < 300; ++i) ASSERT_EQ(visits[std::size_t(i)], i < n ? 1 : 0) << job << " " << i;
        // Now and then a pause long enough for the workers to fall asleep.
        if (job % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Each thread loads ahead what its run of the next job reads: ranges naming it whole, then its part of the
// ranges laid end to end (a job over one index space), and of each range shared out alone the same part
// (gate and up computed side by side: each unit reads one block of rows of both), at most loadAheadBytes.
TEST(ThreadPool, EachThreadLoadsAheadWhatItsRunReads) {
    constexpr int threads = 8, units = 64;
    constexpr std::size_t unitBytes = 1024;
    std::vector<char> memory(8 * units * unitBytes);
    const char* gate = memory.data();
    const char* up = gate + units * unitBytes;
    const char* q = up + units * unitBytes;  // q and k: one index space, q's rows then k's
    const char* k = q + units * unitBytes / 2;
    const char* own = k + units * unitBytes / 2;
    const MemoryRange ranges[] = {{own, 4096, 0b100},
                                  {q, units * unitBytes / 2},
                                  {k, units * unitBytes / 2},
                                  {gate, units * unitBytes, 0, true},
                                  {up, units * unitBytes, 0, true}};
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        MemoryRange got[ThreadPool::maxReadNext];
        const int count = ThreadPool::aheadShare(ranges, t, threads, got);
        auto run = [&](const char* base) {
            return std::pair(
                base + ThreadPool::runStart(units, t, threads) * unitBytes,
                std::size_t(ThreadPool::runStart(units, t + 1, threads) - ThreadPool::runStart(units, t, threads)) *
                    unitBytes);
        };
        std::vector<std::pair<const char*, std::size_t>> expected;
        if (t == 2) expected.emplace_back(own, 4096);
        expected.push_back(run(q));  // the same part of q and k together as of one matrix of both
        expected.push_back(run(gate));
        expected.push_back(run(up));
        ASSERT_EQ(count, int(expected.size()));
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(static_cast<const char*>(got[i].data), expected[std::size_t(i)].first) << i;
            EXPECT_EQ(got[i].bytes, expected[std::size_t(i)].second) << i;
        }
    }
    // No thread loads more than the budget: a share beyond it is cut.
    std::vector<char> large(16 * ThreadPool::loadAheadBytes);
    const MemoryRange big[] = {{large.data(), large.size(), 0, true}, {large.data(), large.size()}};
    MemoryRange got[ThreadPool::maxReadNext];
    const int count = ThreadPool::aheadShare(big, 3, 4, got);
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += got[i].bytes;
    EXPECT_EQ(total, ThreadPool::loadAheadBytes);
    EXPECT_EQ(static_cast<const char*>(got[0].data), large.data() + large.size() / 4 * 3);
}

// The caller waits for the workers' last pieces by spinning, then yielding, then asleep: a caller that
// fell asleep must be woken by the worker that finishes last.
TEST(ThreadPool, ACallerThatFellAsleepIsWokenByTheLastWorker) {
    ThreadPool pool(4);
    const auto caller = std::this_thread::get_id();
    for (int job = 0; job < 20; ++job) {
        std::atomic<int> visits{0}, workers{0};
        pool.parallelFor(4, 1, [&](std::int64_t begin, std::int64_t end) {
            if (std::this_thread::get_id() != caller) {
                ++workers;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } else {
                // Until a worker holds a piece, so that the caller has one to wait for.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (workers.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            }
            visits += int(end - begin);
        });
        ASSERT_EQ(visits.load(), 4) << job;
    }
}

// On a busy machine the engine runs on fewer of the pool's threads: the jobs must keep to that many
// threads, and every chunk must still run once as the count moves down and back up between jobs.
TEST(ThreadPool, JobsRunOnTheActiveThreadsOnly) {
    ThreadPool pool(4);
    std::vector<int> visits(200);
    for (int active : {2, 1, 4, 3, 1, 2, 4}) {
        pool.setActiveThreadCount(active);
        EXPECT_EQ(pool.activeThreadCount(), active);
        std::mutex mutex;
        std::set<std::thread::id> seen;
        for (int job = 0; job < 200; ++job) {
            std::fill(visits.begin(), visits.end(), 0);
            pool.parallelFor(200, 1, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t i = begin; i < end; ++i) ++visits[std::size_t(i)];
                std::lock_guard lock(mutex);
                seen.insert(std::this_thread::get_id());
                // Long enough that idle threads would take chunks if they were allowed to.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            });
            for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i], 1) << active << " " << i;
        }
        EXPECT_LE(int(seen.size()), active);
        if (active > 1) {
            EXPECT_GT(seen.size(), 1u) << active;
        }
    }
    pool.setActiveThreadCount(0);
    EXPECT_EQ(pool.activeThreadCount(), 1);
    pool.setActiveThreadCount(9);
    EXPECT_EQ(pool.activeThreadCount(), 4);
}

// Each thread owns a contiguous run of the job; a thread held up in its first piece (preempted on a
// busy machine) must not hold back the rest of its run: the others take it from the back.
TEST(ThreadPool, OthersTakeOverTheRunOfAThreadThatIsHeldUp) {
    ThreadPool pool(4);
    constexpr int n = 64;
    std::vector<std::atomic<int>> visits(n);
    std::atomic<int> done{0};
    std::atomic<bool> overtaken{false};
    pool.parallelFor(n, 1, [&](std::int64_t begin, std::int64_t end) {
        if (begin == 0) {
            // The first piece of the first run (the caller's, as a rule) waits until every index outside it
            // has run.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (done.load() < n - int(end) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            overtaken = done.load() == n - int(end);
        }
        for (std::int64_t i = begin; i < end; ++i) ++visits[std::size_t(i)];
        done += int(end - begin);
    });
    EXPECT_TRUE(overtaken.load());
    for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << i;
}

}  // namespace
}  // namespace murvel
