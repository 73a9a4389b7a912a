// Decode alone, with nothing else in the process before it: a prompt of --context tokens, then --steps
// decode steps, --rounds times on fresh caches. --each prints every step's time (a step that grows or
// copies the cache shows as a spike); each round ends with a hash of the last logits' bits.
//   LocalLMDecodeProbe [--model <folder>] [--context n] [--steps n] [--threads n] [--rounds n] [--each]
//                      [--fixed-threads] [--repack-cache <folder>]
// --fixed-threads keeps all threads at work however busy the machine is. --repack-cache loads as the
// product does: the repacked weights mapped from a cache file in that folder (written when absent).
// --prefill n times a prompt of n tokens fed at once on fresh caches instead (--rounds times; the
// median and the best), as a keystroke after a change of text field does. --job-cost times what a job
// costs beyond an even share of its work on --threads threads (jobs of some tens of microseconds, as a
// decode step's are), against the same jobs on one thread of the same pool; decode prints the jobs a step
// posts, so the two give the share of a step spent posting and joining.
#include "LocalLM/Generation.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/ThreadChooser.hpp"
#include "LocalLM/ThreadPool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

using namespace murvel;
using Clock = std::chrono::steady_clock;

namespace {

// Work that takes the same time wherever it runs and reads no memory.
double spin(int iterations, double x) {
    for (int i = 0; i < iterations; ++i) x = x * 1.0000001 + 1e-9;
    return x;
}

int timeJobCost(int threads, int rounds) {
    ThreadPool& pool = ThreadPool::shared();
    constexpr int jobs = 2000, units = 64, iterations = 400;
    volatile double sink = 0;
    auto perJob = [&](int active) {
        pool.setActiveThreadCount(active);
        auto start = Clock::now();
        for (int j = 0; j < jobs; ++j)
            pool.parallelFor(units, 1, [&](std::int64_t b, std::int64_t e) {
                double y = 1;
                for (std::int64_t i = b; i < e; ++i) y = spin(iterations, y);
                sink = y;
            });
        return std::chrono::duration<double>(Clock::now() - start).count() * 1e6 / jobs;
    };
    std::vector<double> beyond, alone;
    // In turns, so that a drift of the machine's speed lands on both.
    for (int r = 0; r < rounds; ++r) {
        const double one = perJob(1), all = perJob(threads);
        alone.push_back(one);
        beyond.push_back(all - one / threads);
    }
    std::sort(beyond.begin(), beyond.end());
    std::sort(alone.begin(), alone.end());
    std::printf("jobs of %.1f us of work in %d units, %d threads: %.2f us beyond an even share (median of %d; "
                "quartiles %.2f to %.2f)\n",
                alone[alone.size() / 2], units, threads, beyond[beyond.size() / 2], rounds, beyond[beyond.size() / 4],
                beyond[beyond.size() * 3 / 4]);
    return 0;
}

// The logits' bits, folded: a change that must not move any result shows the same value.
std::uint64_t logitBits(const std::vector<float>& logits) {
    std::uint64_t bits = 1469598103934665603ull;
    for (float v : logits) {
        std::uint32_t u;
        std::memcpy(&u, &v, sizeof u);
        bits = (bits ^ u) * 1099511628211ull;
    }
    return bits;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path folder = std::filesystem::path(MURVEL_BENCH_MODEL_DIR) / "qwen2.5-0.5b-random-4bit";
    int context = 511, steps = 64, threads = 1, rounds = 2, prefill = 0;
    bool each = false, jobCost = false;
    LoadOptions options;
    for (int i = 1; i < argc; ++i) {
        auto number = [&](int& into) {
            if (i + 1 >= argc) return false;
            into = std::max(0, std::atoi(argv[++i]));
            return true;
        };
        bool ok = true;
        if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc)
            folder = argv[++i];
        else if (std::strcmp(argv[i], "--context") == 0)
            ok = number(context);
        else if (std::strcmp(argv[i], "--steps") == 0)
            ok = number(steps);
        else if (std::strcmp(argv[i], "--threads") == 0)
            ok = number(threads);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            ok = number(rounds);
        else if (std::strcmp(argv[i], "--prefill") == 0)
            ok = number(prefill);
        else if (std::strcmp(argv[i], "--job-cost") == 0)
            jobCost = true;
        else if (std::strcmp(argv[i], "--each") == 0)
            each = true;
        else if (std::strcmp(argv[i], "--fixed-threads") == 0)
            ThreadChooser::setEnabled(false);
        else if (std::strcmp(argv[i], "--repack-cache") == 0 && i + 1 < argc)
            options.repackCache = RepackCacheSettings{argv[++i]};
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr,
                         "usage: LocalLMDecodeProbe [--model <folder>] [--context n] [--steps n] [--threads n] "
                         "[--rounds n] [--each] [--fixed-threads] [--repack-cache <folder>] [--prefill n] [--job-cost]\n");
            return 2;
        }
    }
    ThreadPool::setSharedThreadCount(threads);
    if (jobCost) return timeJobCost(threads, std::max(rounds, 5));
    auto model = loadModel(folder, options);
    RepackCache::waitForWrites();
    std::vector<float> logits(std::size_t(model->vocabularySize()));
    if (prefill > 0) {
        std::vector<std::int32_t> ids(static_cast<std::size_t>(prefill));
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = std::int32_t((i * 7919 + 13) % model->vocabularySize());
        std::vector<double> times;
        for (int r = 0; r < std::max(1, rounds); ++r) {
            KVCacheList cache = model->newCache();
            auto start = Clock::now();
            model->forward(ids, cache, logits);
            times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        const std::uint64_t bits = logitBits(logits);
        std::printf("prefill of %d, %d thread%s: %.1f tok/s median (%.1f ms), %.1f tok/s best, %d rounds; logits %016llx\n",
                    prefill, threads, threads == 1 ? "" : "s", prefill / times[times.size() / 2],
                    times[times.size() / 2] * 1e3, prefill / times.front(), int(times.size()),
                    static_cast<unsigned long long>(bits));
        return 0;
    }
    std::vector<std::int32_t> ids(static_cast<std::size_t>(std::max(1, context)));
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = std::int32_t((i * 7919 + 13) % model->vocabularySize());
    for (int r = 0; r < rounds; ++r) {
        KVCacheList cache = model->newCache();
        for (std::size_t i = 0; i < ids.size(); i += 512)
            model->forward(std::span<const std::int32_t>(ids).subspan(i, std::min<std::size_t>(512, ids.size() - i)),
                           cache, logits);
        std::int32_t token = argMax(logits);
        double total = 0, best = 1e9, used = 0;
        const std::uint64_t jobsBefore = ThreadPool::shared().jobsPosted();
        for (int s = 0; s < steps; ++s) {
            auto start = Clock::now();
            model->forward(std::span<const std::int32_t>(&token, 1), cache, logits);
            token = argMax(logits);
            double step = std::chrono::duration<double>(Clock::now() - start).count();
            total += step;
            used += double(ThreadPool::shared().activeThreadCount()) / steps;
            best = std::min(best, step);
            if (each) std::printf("%.2f%s", step * 1e3, s + 1 == steps ? " ms\n" : " ");
        }
        std::printf(
            "context %d, %d thread%s: %.1f tok/s mean, %.1f tok/s best step, %.1f threads used on average, %.1f jobs "
            "posted a step; last logits %016llx\n",
            int(ids.size()), threads, threads == 1 ? "" : "s", steps / total, 1 / best, used,
            double(ThreadPool::shared().jobsPosted() - jobsBefore) / std::max(steps, 1),
            static_cast<unsigned long long>(logitBits(logits)));
    }
    return 0;
}
