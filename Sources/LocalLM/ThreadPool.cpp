#include "LocalLM/ThreadPool.hpp"

#include <algorithm>
#include <memory>

namespace murvel {
namespace {

std::unique_ptr<ThreadPool>& sharedSlot() {
    static std::unique_ptr<ThreadPool> pool;
    return pool;
}

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

// Set while a thread runs a chunk: a parallelFor from inside one runs inline, since waiting for the
// pool's other threads from there could wait for itself.
thread_local bool insideJob = false;

}  // namespace

ThreadPool::ThreadPool(int threads) {
    int count = std::max(1, threads);
    active_.store(count);
    for (int i = 1; i < count; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    idle_.notify_all();
    for (auto& t : workers_) t.join();
}

void ThreadPool::setActiveThreadCount(int threads) {
    int count = std::clamp(threads, 1, threadCount());
    {
        std::lock_guard lock(mutex_);
        if (active_.load() == count) return;
        active_.store(count);
    }
    idle_.notify_all();
}

int ThreadPool::hardwareThreads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

ThreadPool& ThreadPool::shared() {
    std::lock_guard lock(sharedMutex());
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_unique<ThreadPool>(hardwareThreads());
    return *slot;
}

void ThreadPool::setSharedThreadCount(int threads) {
    std::lock_guard lock(sharedMutex());
    auto& slot = sharedSlot();
    int count = threads > 0 ? threads : hardwareThreads();
    if (slot && slot->threadCount() == count) return;
    slot.reset();
    slot = std::make_unique<ThreadPool>(count);
}

void ThreadPool::doChunks(std::uint32_t generation) {
    while (true) {
        std::uint64_t current = claim_.load();
        do {
            if (std::uint32_t(current >> 32) != generation) return;
        } while (!claim_.compare_exchange_weak(current, current + 1));
        std::int64_t c = std::int64_t(current & 0xffffffffu);
        std::int64_t chunks = chunks_.load(), chunk = chunk_.load(), n = n_.load();
        Trampoline fn = fn_.load();
        void* context = context_.load();
        // The owner moves the claim to the next job before touching these fields, so an
        // unchanged claim proves they belong to this job; a chunk in hand keeps the job alive.
        if (std::uint32_t(claim_.load() >> 32) != generation || c >= chunks) return;
        std::int64_t begin = c * chunk;
        {
            struct Inside {
                Inside() { insideJob = true; }
                ~Inside() { insideJob = false; }
            } inside;
            fn(context, begin, std::min(n, begin + chunk));
        }
        if (finished_.fetch_add(1) + 1 == chunks) {
            std::lock_guard lock(mutex_);
            done_.notify_all();
        }
    }
}

namespace {

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A short spin (about 7 µs) catches the next job of the same token; then the waiting thread
// yields for some tens of microseconds before it sleeps. On a busy machine a pure spin keeps the core
// from the very thread being waited for (a worker preempted in the middle of its chunk), and decode
// on all cores fell to a third of its rate; yielding hands the core over and keeps most of it.
constexpr int spinPauses = 300;
constexpr int spinYields = 50;

// Waits for `ready` by spinning, then yielding; false when it is still not ready.
template <class Ready>
bool waitBriefly(Ready&& ready) {
    for (int i = 0; i < spinPauses; ++i) {
        if (ready()) return true;
        pause();
    }
    for (int i = 0; i < spinYields; ++i) {
        if (ready()) return true;
        std::this_thread::yield();
    }
    return ready();
}

}  // namespace

void ThreadPool::workerLoop(int index) {
    std::uint32_t seen = 0;
    auto inactive = [&] { return index >= active_.load(std::memory_order_relaxed); };
    while (true) {
        if (inactive()) {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [&] { return stopping_ || !inactive(); });
            if (stopping_) return;
            // A job that started meanwhile is joined below; one that is over has no chunks left.
        }
        std::uint32_t generation = seen;
        if (!waitBriefly(
                [&] { return (generation = generation_.load(std::memory_order_acquire)) != seen || inactive(); })) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_.load() != seen || inactive(); });
            if (stopping_) return;
            generation = generation_.load();
        }
        // The count is lowered before a job is posted, so a worker that sees the job sees the count too.
        if (generation == seen || inactive()) continue;
        seen = generation;
        doChunks(generation);
    }
}

void ThreadPool::run(std::int64_t n, std::int64_t grain, Trampoline fn, void* context) {
    if (n <= 0) return;
    grain = std::max<std::int64_t>(1, grain);
    std::int64_t threads = activeThreadCount();
    if (threads == 1 || n <= grain || insideJob) {
        fn(context, 0, n);
        return;
    }
    // One job at a time; callers from several threads queue here.
    std::lock_guard job(jobMutex_);
    // Many small chunks per thread balance uneven work (causal attention, preempted threads);
    // claiming one costs a single atomic operation.
    std::int64_t chunks = std::min((n + grain - 1) / grain, threads * 16);
    std::uint32_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = generation_.load() + 1;
        // Retire the old job's claims before its fields change: a late worker then finds nothing.
        claim_.store(std::uint64_t(generation) << 32);
        finished_.store(0);
        std::int64_t chunk = (n + chunks - 1) / chunks;
        fn_.store(fn);
        context_.store(context);
        n_.store(n);
        chunk_.store(chunk);
        chunks_.store((n + chunk - 1) / chunk);
        generation_.store(generation);
    }
    wake_.notify_all();
    doChunks(generation);
    const std::int64_t all = chunks_.load();
    if (!waitBriefly([&] { return finished_.load() >= all; })) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return finished_.load() >= all; });
    }
}

}  // namespace murvel
