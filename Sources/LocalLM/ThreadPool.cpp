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

} // namespace

ThreadPool::ThreadPool(int threads) {
    int count = std::max(1, threads);
    for (int i = 1; i < count; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

int ThreadPool::hardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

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

void ThreadPool::doChunks() {
    while (true) {
        std::int64_t c = nextChunk_.fetch_add(1);
        if (c >= chunks_) return;
        std::int64_t begin = c * chunk_;
        fn_(context_, begin, std::min(n_, begin + chunk_));
    }
}

void ThreadPool::workerLoop(int) {
    std::uint64_t seen = 0;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
        }
        doChunks();
        {
            std::lock_guard lock(mutex_);
            if (--pending_ == 0) done_.notify_one();
        }
    }
}

void ThreadPool::run(std::int64_t n, std::int64_t grain, Trampoline fn, void* context) {
    if (n <= 0) return;
    grain = std::max<std::int64_t>(1, grain);
    std::int64_t threads = threadCount();
    if (threads == 1 || n <= grain) {
        fn(context, 0, n);
        return;
    }
    // One job at a time; callers from several threads queue here.
    std::lock_guard job(jobMutex_);
    // A few chunks per thread balance uneven progress without much scheduling overhead.
    std::int64_t chunks = std::min((n + grain - 1) / grain, threads * 4);
    {
        std::lock_guard lock(mutex_);
        fn_ = fn;
        context_ = context;
        n_ = n;
        chunk_ = (n + chunks - 1) / chunks;
        chunks_ = (n + chunk_ - 1) / chunk_;
        nextChunk_.store(0);
        pending_ = int(workers_.size());
        ++generation_;
    }
    wake_.notify_all();
    doChunks();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
}

} // namespace murvel
