#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murvel {

// A fixed set of worker threads that sleep on a condition variable between jobs. parallelFor splits
// [0, n) into contiguous chunks; a given index always does the same work whatever the thread count.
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

    // Calls body(begin, end) over chunks of [0, n), at least `grain` items each; the caller helps.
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
    // Runs chunks of job `generation` until none is left; false once that job is over.
    void doChunks(std::uint32_t generation);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // Inactive workers sleep here, apart from the job wake-ups.
    std::condition_variable idle_;
    bool stopping_ = false;
    std::atomic<int> active_{1};
    // The current job. `claim_` holds the job's generation in its high half and the next chunk in
    // its low half, so a worker that wakes late cannot take a chunk of a later job.
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<std::int64_t> finished_{0};
    std::atomic<std::uint32_t> generation_{0};
    // Atomic so that a late worker may read them while the next job is being set up; it then
    // sees the claim's generation move on and drops what it read.
    std::atomic<Trampoline> fn_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<std::int64_t> n_{0};
    std::atomic<std::int64_t> chunk_{0};
    std::atomic<std::int64_t> chunks_{0};
    std::mutex jobMutex_;
};

}  // namespace murvel
