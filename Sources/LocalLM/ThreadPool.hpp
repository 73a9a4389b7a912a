#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace murvel {

struct MemoryRange {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Nonzero: the threads (bit i for the job's i-th thread) that will read all of it next, and load it
    // whole, before their shares of the rest. Zero: shared out among all of the job's threads.
    std::uint64_t readers = 0;
    // With no readers: shared out on its own, each thread the same part of it as of the job's items,
    // instead of a part of all such ranges laid end to end (a job each of whose items reads some of
    // every range, as the gate and up products computed side by side do).
    bool alone = false;
};

// A fixed set of worker threads that wait between jobs (a short spin, then yielding, then asleep).
// parallelFor splits [0, n) into units of `grain` items; each thread owns one contiguous run of units,
// takes it front to back in pieces that shrink with what is left, and then takes pieces from the back of others' runs
// that are not done yet. A given index always does the same work whatever the thread count.
class ThreadPool {
public:
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threadCount() const { return int(workers_.size()) + 1; }

    // How many of the threads (the caller included) take part in jobs, from 1 to threadCount().
    // The others sleep until asked back. Results do not depend on it, so it may change between jobs.
    int activeThreadCount() const { return active_.load(std::memory_order_relaxed); }
    void setActiveThreadCount(int threads);

    // Calls body(begin, end) over pieces of [0, n), at least `grain` items each (the last may be
    // shorter) and starting at multiples of `grain`; the caller helps.
    //
    // `readNext`: memory a later job will stream, split in the same proportions as its items would be.
    // A worker that runs out of pieces loads the front of its share into its caches while it waits
    // (until the next job comes), so the memory bus does not idle while the caller works alone. Jobs
    // without one leave the last in place. It only changes speed, never results. `readAfter`: the
    // memory of the job after that one, shared out and loaded the same way once `readNext` is (jobs
    // between them that are not products, such as attention, leave much of the bus idle). A range that
    // names its readers goes to those threads whole. The caller, thread 0, loads its share while it waits
    // for the others.
    template <class Body>
    void parallelFor(std::int64_t n, std::int64_t grain, Body&& body, std::span<const MemoryRange> readNext = {},
                     std::span<const MemoryRange> readAfter = {}) {
        run(
            n, grain, [](void* context, std::int64_t b, std::int64_t e) { (*static_cast<Body*>(context))(b, e); },
            &body, readNext, readAfter);
    }
    static constexpr int maxReadNext = 24;
    // A worker loads at most this much ahead of a job: the front of its share, in its own level-2 cache.
    static constexpr std::size_t loadAheadBytes = std::size_t(512) << 10;

    // The first unit of thread `thread`'s run when a job of `units` units goes to `threads` threads: a
    // thread's run is [runStart(t), runStart(t + 1)), and others take from its back only once theirs are
    // done. Memory to load ahead can name the threads that will read it from this.
    static std::int64_t runStart(std::int64_t units, int thread, int threads) {
        return std::min(units, thread * units / threads);
    }
    // What thread `thread` of `threads` loads ahead of a job that names `from`, in the order it loads
    // them, at most loadAheadBytes in all: the ranges that name it whole, then its share of the rest.
    // Their count in `into` (what does not fit is left out).
    static int aheadShare(std::span<const MemoryRange> from, int thread, int threads, std::span<MemoryRange> into);

    // Jobs handed to the other threads so far (those run by the caller alone do not count).
    std::uint64_t jobsPosted() const { return job_.posted.load(std::memory_order_relaxed); }

    // The process-wide pool, sized to the machine's cores unless set otherwise.
    static ThreadPool& shared();
    // Replaces the shared pool (0 = all cores); not while work runs on it.
    static void setSharedThreadCount(int threads);
    // The cores this process may run on (its CPU affinity), at least one.
    static int hardwareThreads();

private:
    using Trampoline = void (*)(void*, std::int64_t, std::int64_t);
    void run(std::int64_t n, std::int64_t grain, Trampoline fn, void* context, std::span<const MemoryRange> readNext,
             std::span<const MemoryRange> readAfter);
    void workerLoop(int index);
    // A worker's share of the memory to load ahead, and how far it got.
    struct LoadAhead {
        std::uint32_t id = 0;
        // The pieces of this thread's share, in the order they are loaded.
        MemoryRange parts[maxReadNext];
        int count = 0;
        int part = 0;
        std::size_t offset = 0;
        // What comes after `parts`, and this thread's place among the job's threads.
        MemoryRange after[maxReadNext];
        int afterCount = 0;
        int index = 0, threads = 1;
        void take(const MemoryRange* from, int n, const MemoryRange* then, int thenCount, int index, int threads);
        // Makes this thread's share of `from` the one loaded.
        void share(const MemoryRange* from, int n);
        // Prefetches a few lines; false when the share is done.
        bool step();
    };
    // Takes pieces of job `generation`, its own run first, until none is left anywhere; the units done.
    // A worker's `ahead` takes the job's memory to load ahead when it differs from what it has.
    std::int64_t doChunks(std::uint32_t generation, int index, LoadAhead* ahead);
    // One piece of the slot's run, from its front (the owner) or its back; false when it is empty or
    // belongs to another job.
    bool claim(int slot, std::uint32_t tag, bool front, std::int64_t& first, std::int64_t& last);

    // A thread's run of units. The word holds the job's tag (16 bits), the next unit at the front, the
    // end of what is left and the piece size (16 bits each), so one compare-exchange takes a piece of
    // the right job; each slot has its cache line, so owners do not contend. `done` holds the generation
    // and the units this thread finished in it, written after each of its pieces: the caller adds
    // these up, so no count is contended by every thread.
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> word{0};
        std::atomic<std::uint64_t> done{0};
    };
    // Units of job `generation` finished by the workers.
    std::int64_t finishedByWorkers(std::uint32_t generation) const;

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // Inactive workers sleep here, apart from the job wake-ups.
    std::condition_variable idle_;
    bool stopping_ = false;
    std::atomic<int> active_{1};
    // Set while the caller sleeps until its job is done.
    std::atomic<bool> callerAsleep_{false};
    std::unique_ptr<Slot[]> slots_;
    // The caller's share of the memory to load ahead, loaded while it waits for the others.
    LoadAhead callerAhead_;
    // The current job's number, alone on the line the waiting workers read: with the job's fields on it,
    // each store of the caller's posting had to take the line back from the spinning readers.
    struct alignas(64) Posted {
        std::atomic<std::uint32_t> generation{0};
    } posted_;
    // The current job. Its fields are read only after a piece is claimed: the job cannot end while a piece
    // is held, so they cannot change under the reader.
    struct alignas(64) Job {
        Trampoline fn = nullptr;
        void* context = nullptr;
        std::int64_t n = 0;
        std::int64_t grain = 0;
        std::uint32_t id = 0;  // the generation, for a reader that holds a piece
        int threads = 0;
        std::uint32_t readNextId = 0;
        int readNextCount = 0;
        // Written by the poster only, on the line it writes anyway: a count beside active_ would take
        // that line from every waiting worker at each job.
        std::atomic<std::uint64_t> posted{0};
        MemoryRange readNext[maxReadNext];
        int readAfterCount = 0;
        MemoryRange readAfter[maxReadNext];
    } job_;
    std::mutex jobMutex_;
};

}  // namespace murvel
