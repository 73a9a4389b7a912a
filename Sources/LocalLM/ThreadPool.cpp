#include "LocalLM/ThreadPool.hpp"

#include <algorithm>
#include <memory>

#include <sched.h>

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
    slots_ = std::make_unique<Slot[]>(std::size_t(count));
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
    // The cores this process may run on: under taskset or a cgroup's cpuset that is fewer than the
    // machine has, and a thread per machine core would crowd two or more onto each allowed one.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return count;
    }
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

namespace {

constexpr std::uint64_t field = 0xffff;
constexpr std::int64_t maxUnits = 0xffff;
// A piece is at most this part of what is left of a run: few enough pieces that each streams a long
// contiguous range, and the last ones short enough that others can even out a slow thread's end.
constexpr std::int64_t piecesPerThread = 4;

std::uint64_t slotWord(std::uint32_t tag, std::int64_t piece, std::int64_t front, std::int64_t back) {
    return std::uint64_t(tag & field) << 48 | std::uint64_t(piece) << 32 | std::uint64_t(front) << 16 |
           std::uint64_t(back);
}

}  // namespace

bool ThreadPool::claim(int slot, std::uint32_t tag, bool front, std::int64_t& first, std::int64_t& last) {
    std::atomic<std::uint64_t>& word = slots_[std::size_t(slot)].word;
    std::uint64_t current = word.load(std::memory_order_relaxed);
    while (true) {
        std::int64_t head = std::int64_t(current >> 16 & field), tail = std::int64_t(current & field);
        // The first piece of a run is the largest; later ones are a quarter of what is left, so the
        // last pieces of a job are short and no thread finishes long after the others.
        std::int64_t piece = std::clamp<std::int64_t>((tail - head + piecesPerThread - 1) / piecesPerThread, 1,
                                                      std::int64_t(current >> 32 & field));
        if ((current >> 48) != (tag & field) || head >= tail) return false;
        std::uint64_t next;
        if (front) {
            first = head;
            last = std::min(tail, head + piece);
            next = slotWord(tag, piece, last, tail);
        } else {
            last = tail;
            first = std::max(head, tail - piece);
            next = slotWord(tag, piece, head, first);
        }
        if (word.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_relaxed))
            return true;
    }
}

constexpr std::size_t cacheLine = 64;

void ThreadPool::LoadAhead::take(const MemoryRange* from, int n, const MemoryRange* then, int thenCount, int thread,
                                 int threadCount) {
    index = thread;
    threads = threadCount;
    afterCount = std::min(thenCount, maxReadNext);
    std::copy_n(then, afterCount, after);
    share(from, n);
}

int ThreadPool::aheadShare(std::span<const MemoryRange> from, int thread, int threads, std::span<MemoryRange> into) {
    from = from.first(std::min<std::size_t>(from.size(), maxReadNext));
    std::size_t budget = loadAheadBytes, count = 0;
    auto add = [&](const void* data, std::size_t bytes) {
        bytes = std::min(bytes, budget);
        if (bytes == 0 || count == into.size()) return;
        into[count++] = {data, bytes};
        budget -= bytes;
    };
    // What this thread will read itself comes first, whole.
    std::size_t total = 0;
    for (const MemoryRange& r : from) {
        if (r.readers == 0)
            total += r.alone ? 0 : r.bytes;
        else if (thread < 64 && (r.readers >> thread & 1))
            add(r.data, r.bytes);
    }
    // The share of the items this thread will own: the same proportion of the bytes.
    auto proportion = [&](std::size_t bytes, int t) {
        return std::min(bytes, std::size_t(double(bytes) * t / std::max(threads, 1)));
    };
    const std::size_t begin = proportion(total, thread), end = proportion(total, thread + 1);
    std::size_t at = 0;
    for (const MemoryRange& r : from) {
        if (r.readers != 0) continue;
        if (r.alone) {
            const std::size_t first = proportion(r.bytes, thread), last = proportion(r.bytes, thread + 1);
            if (first < last) add(static_cast<const char*>(r.data) + first, last - first);
            continue;
        }
        const std::size_t first = std::max(begin, at), last = std::min(end, at + r.bytes);
        if (first < last) add(static_cast<const char*>(r.data) + (first - at), last - first);
        at += r.bytes;
    }
    return int(count);
}

void ThreadPool::LoadAhead::share(const MemoryRange* from, int n) {
    count = aheadShare(std::span<const MemoryRange>(from, std::size_t(std::max(n, 0))), index, threads, parts);
    part = 0;
    offset = 0;
}

bool ThreadPool::LoadAhead::step() {
    constexpr std::size_t linesPerStep = 16;
    for (std::size_t line = 0; line < linesPerStep;) {
        if (part < count && offset >= parts[part].bytes) {
            ++part;
            offset = 0;
        } else if (part < count) {
            __builtin_prefetch(static_cast<const char*>(parts[part].data) + offset, 0, 3);
            offset += cacheLine;
            ++line;
        } else if (afterCount > 0) {
            share(after, afterCount);
            afterCount = 0;
        } else {
            return line > 0;
        }
    }
    return true;
}

std::int64_t ThreadPool::doChunks(std::uint32_t generation, int index, LoadAhead* ahead) {
    const int slots = threadCount();
    std::int64_t done = 0, n = 0, grain = 0;
    std::uint32_t id = generation;
    Trampoline fn = nullptr;
    void* context = nullptr;
    // A worker's count of the job's units it finished, published after every piece: the caller sees the
    // job over as soon as its last piece is, not once that piece's thread has looked at every other run
    // (a cache miss each: 0.7-1.2 us per job). Only this thread writes it; a second visit to the same job
    // adds to the first.
    std::atomic<std::uint64_t>& finished = slots_[std::size_t(index)].done;
    std::int64_t before = 0;
    auto runUnits = [&](std::int64_t first, std::int64_t last) {
        if (done == 0) {
            // The job cannot end while this piece is held, so its fields stay as they are.
            // The tag holds only the generation's low bits: a worker that slept through a multiple of 65536
            // jobs takes a piece of the current one, so what it did counts under that job's generation.
            id = job_.id;
            fn = job_.fn;
            context = job_.context;
            n = job_.n;
            grain = job_.grain;
            const std::uint64_t earlier = finished.load(std::memory_order_relaxed);
            before = std::uint32_t(earlier >> 32) == id ? std::int64_t(earlier & 0xffffffffu) : 0;
            if (ahead && ahead->id != job_.readNextId) {
                ahead->id = job_.readNextId;
                ahead->take(job_.readNext, job_.readNextCount, job_.readAfter, job_.readAfterCount, index,
                            job_.threads);
            }
        }
        {
            struct Inside {
                Inside() { insideJob = true; }
                ~Inside() { insideJob = false; }
            } inside;
            fn(context, first * grain, std::min(n, last * grain));
        }
        done += last - first;
        if (index != 0) finished.store(std::uint64_t(id) << 32 | std::uint64_t(before + done));
    };
    std::int64_t first = 0, last = 0;
    while (claim(index, generation, true, first, last)) runUnits(first, last);
    for (int step = 1; step < slots; ++step) {
        const int victim = (index + step) % slots;
        while (claim(victim, generation, false, first, last)) runUnits(first, last);
    }
    // A caller asleep (a long job) is woken once per thread, when it finds no more pieces, not after
    // every piece it publishes.
    if (index != 0 && done > 0 && callerAsleep_.load()) {
        std::lock_guard lock(mutex_);
        done_.notify_all();
    }
    return done;
}

std::int64_t ThreadPool::finishedByWorkers(std::uint32_t generation) const {
    std::int64_t total = 0;
    for (int t = 1; t < threadCount(); ++t) {
        // Sequentially consistent, as is callerAsleep_: a worker finishing as the caller falls asleep either
        // is seen here or sees the caller asleep.
        std::uint64_t done = slots_[std::size_t(t)].done.load();
        if (std::uint32_t(done >> 32) == generation) total += std::int64_t(done & 0xffffffffu);
    }
    return total;
}

namespace {

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A short spin (about 37 µs) catches the next job of the same token and, mostly, the first of the next
// token; then the waiting thread yields for some tens of microseconds before it sleeps. On a busy
// machine a pure spin keeps the core from the very thread being waited for (a worker preempted in the
// middle of its chunk), and decode on all cores fell to a third of its rate; yielding hands the core
// over and keeps most of it.
//
// A yield takes ~1.2 µs here (a pause ~19 ns): with a spin of 300 pauses the threads that had moved on
// to yielding by the caller's serial work joined the next job that late, and on 8 threads decode came
// out 2-5 % faster with the longer one. On fewer threads (the chooser on a busy machine, which leaves
// the others' cores to them) the longer spin kept more too: beside three busy processes, busy/quiet
// medians 0.80/0.77/0.79 against 0.73/0.74/0.80, the lowest pairs 0.67-0.74 against 0.57-0.64.
constexpr int spinPauses = 2000;
constexpr int spinYields = 50;

// Waits for `ready` by spinning `pauses` times, then yielding; false when it is still not ready. `idle`
// is work to do meanwhile, a little at a time (false when there is none); it does not count as spinning.
template <class Ready, class Idle>
bool waitBriefly(int pauses, Ready&& ready, Idle&& idle) {
    for (int i = 0; i < pauses;) {
        if (ready()) return true;
        if (!idle()) {
            pause();
            ++i;
        }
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
    LoadAhead ahead;
    auto inactive = [&] { return index >= active_.load(std::memory_order_relaxed); };
    while (true) {
        if (inactive()) {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [&] { return stopping_ || !inactive(); });
            if (stopping_) return;
            // A job that started meanwhile is joined below; one that is over has no pieces left.
        }
        std::uint32_t generation = seen;
        if (!waitBriefly(
                spinPauses,
                [&] { return (generation = posted_.generation.load(std::memory_order_acquire)) != seen || inactive(); },
                [&] { return ahead.step(); })) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || posted_.generation.load() != seen || inactive(); });
            if (stopping_) return;
            generation = posted_.generation.load();
        }
        // The count is lowered before a job is posted, so a worker that sees the job sees the count too.
        if (generation == seen || inactive()) continue;
        seen = generation;
        doChunks(generation, index, &ahead);
    }
}

void ThreadPool::run(std::int64_t n, std::int64_t grain, Trampoline fn, void* context,
                     std::span<const MemoryRange> readNext, std::span<const MemoryRange> readAfter) {
    if (n <= 0) return;
    grain = std::max<std::int64_t>(1, grain);
    const std::int64_t threads = activeThreadCount();
    if (threads == 1 || n <= grain || insideJob) {
        fn(context, 0, n);
        return;
    }
    // One job at a time; callers from several threads queue here.
    std::lock_guard job(jobMutex_);
    std::int64_t units = (n + grain - 1) / grain;
    if (units > maxUnits) {
        grain *= (units + maxUnits - 1) / maxUnits;
        units = (n + grain - 1) / grain;
    }
    std::uint32_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = posted_.generation.load() + 1;
        // Every slot is empty now (the last job is over), so no piece can be claimed while these change.
        job_.fn = fn;
        job_.context = context;
        job_.n = n;
        job_.grain = grain;
        job_.id = generation;
        job_.threads = int(threads);
        if (!readNext.empty()) {
            job_.readNextCount = int(std::min<std::size_t>(readNext.size(), maxReadNext));
            std::copy_n(readNext.begin(), job_.readNextCount, job_.readNext);
            job_.readAfterCount = int(std::min<std::size_t>(readAfter.size(), maxReadNext));
            std::copy_n(readAfter.begin(), job_.readAfterCount, job_.readAfter);
            ++job_.readNextId;
        }
        // Contiguous runs whose lengths differ by one unit at most.
        for (int t = 0; t < threadCount(); ++t) {
            std::int64_t from = runStart(units, t, int(threads)), to = runStart(units, t + 1, int(threads));
            if (t >= threads) from = to = 0;
            std::int64_t piece = std::max<std::int64_t>(1, (to - from + piecesPerThread - 1) / piecesPerThread);
            slots_[std::size_t(t)].word.store(slotWord(generation, piece, from, to), std::memory_order_release);
        }
        job_.posted.store(job_.posted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        posted_.generation.store(generation, std::memory_order_release);
    }
    wake_.notify_all();
    const std::int64_t own = doChunks(generation, 0, &callerAhead_);
    auto over = [&] { return own + finishedByWorkers(generation) >= units; };
    if (!waitBriefly(spinPauses, over, [&] { return callerAhead_.step(); })) {
        std::unique_lock lock(mutex_);
        callerAsleep_.store(true);
        done_.wait(lock, over);
        callerAsleep_.store(false);
    }
}

}  // namespace murvel
