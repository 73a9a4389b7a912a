#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace murvel {

// A fixed set of worker threads that wait between jobs (a short spin, then yielding, then asleep).
// parallelFor splits [0, n) into units of `grain` items; each thread owns one contiguous run of units,
// takes it front to back in a few pieces, and then takes pieces from the back of others' runs that are
// not done yet. A given index always does the same work whatever the thread count.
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
    template <class Body>
    void parallelFor(std::int64_t n, std::int64_t grain, Body&& body) {
        run(
            n, grain, [](void* context, std::int64_t b, std::int64_t e) { (*static_cast<Body*>(context))(b, e); },
            &body);
    }

    // The process-wide pool, sized to the machine's cores unless set otherwise.
    static ThreadPool& shared();
    // Replaces the shared pool (0 = all cores); not while work runs on it.
    static void setSharedThreadCount(int threads);
    static int hardwareThreads();

private:
    using Trampoline = void (*)(void*, std::int64_t, std::int64_t);
    void run(std::int64_t n, std::int64_t grain, Trampoline fn, void* context);
    void workerLoop(int index);
    // Takes pieces of job `generation`, its own run first, until none is left anywhere; the units done.
    std::int64_t doChunks(std::uint32_t generation, int index);
    // One piece of the slot's run, from its front (the owner) or its back; false when it is empty or
    // belongs to another job.
    bool claim(int slot, std::uint32_t tag, bool front, std::int64_t& first, std::int64_t& last);

    // A thread's run of units. The word holds the job's tag (16 bits), the next unit at the front, the
    // end of what is left and the piece size (16 bits each), so one compare-exchange takes a piece of
    // the right job; each slot has its cache line, so owners do not contend. `done` holds the generation
    // and the units this thread finished in it, written once when it finds no more: the caller adds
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
    // The current job, on the line the waiting workers read. Its fields are read only after a piece is
    // claimed: the job cannot end while a piece is held, so they cannot change under the reader.
    struct alignas(64) Job {
        std::atomic<std::uint32_t> generation{0};
        Trampoline fn = nullptr;
        void* context = nullptr;
        std::int64_t n = 0;
        std::int64_t grain = 0;
        std::uint32_t id = 0;  // the generation, for a reader that holds a piece
    } job_;
    std::mutex jobMutex_;
};

}  // namespace murvel
