// Engine speed on a random-weight model with the exact Qwen2.5-0.5B dimensions (generated into the
// build folder on first run): memory read bandwidth, decode and prefill throughput, time to first
// token and resident memory, on one thread and on all cores; on all cores also decode with three other
// busy processes on the machine, against decode on the quiet machine just before.
//   LocalLMBenchmark [--quick] [--model <folder>] [--threads <n>] [--fixed-threads] [--no-repack-cache]
// --threads measures that one thread count only (0 = all cores), for quick before/after comparisons.
// --fixed-threads keeps every thread at work on a busy machine too (the engine otherwise leaves the
// cores that other processes keep busy to them).
// Loads keep the repacked weights in a cache file as the product does (in the "weights" folder beside
// the model); --no-repack-cache repacks at every load instead. Open to first token is also measured in
// fresh processes: with the cache off, without a cache file (that load writes it) and with one.
#include "LocalLM/Generation.hpp"
#include "LocalLM/Kernels/QuantizedKernels.hpp"
#include "LocalLM/Memory.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "LocalLMTesting/ModelMaker.hpp"
#include "LocalLM/ThreadChooser.hpp"
#include "LocalLM/ThreadPool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <immintrin.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace murvel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// In MB of 10^6 bytes, like the weights (the kernel reports kB of 1024 bytes).
double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0 / 1e6;
    return 0;
}

// Reads a buffer far larger than the caches, a pass at a time, between decode steps. This host's read
// bandwidth moves by a fifth and more within seconds: a figure taken before decode, and the best of a
// few short passes at that, can catch a moment decode never sees. The buffer is in huge pages, as the
// weights are: in 4 KB pages one thread read 23-24 GB/s here against 33-34.
class BandwidthProbe {
public:
    BandwidthProbe() {
        constexpr std::size_t hugePage = std::size_t(2) << 20;
        buffer_.reset(static_cast<std::uint64_t*>(std::aligned_alloc(hugePage, count_ * 8)));
        if (!buffer_) throw std::bad_alloc();
        ::madvise(buffer_.get(), count_ * 8, MADV_HUGEPAGE);
        for (std::size_t i = 0; i < count_; ++i) buffer_.get()[i] = i;
    }

    void pass() {
        std::vector<std::uint64_t> partial(256, 0);
        auto start = Clock::now();
        const std::uint64_t* buffer = buffer_.get();
        const std::int64_t n = std::int64_t(count_), chunks = std::int64_t(partial.size());
        ThreadPool::shared().parallelFor(chunks, 1, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t c = b; c < e; ++c) {
                std::int64_t from = n * c / chunks, to = n * (c + 1) / chunks;
                partial[std::size_t(c)] = avx2 ? sumAvx2(buffer + from, to - from) : sum(buffer + from, to - from);
            }
        });
        double t = seconds(start);
        std::uint64_t sink = 0;
        for (auto v : partial) sink += v;
        if (sink == 42) std::printf(" ");
        rates_.push_back(double(count_ * 8) / t / 1e9);
    }

    const std::vector<double>& rates() const { return rates_; }

private:
    static std::uint64_t sum(const std::uint64_t* x, std::int64_t n) {
        std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (std::int64_t i = 0; i + 4 <= n; i += 4) {
            s0 += x[i];
            s1 += x[i + 1];
            s2 += x[i + 2];
            s3 += x[i + 3];
        }
        return s0 + s1 + s2 + s3;
    }
    // In 32-byte loads where the CPU has them: one thread reading eight bytes a load keeps fewer lines in
    // flight, and read 23-28 GB/s here where decode's kernels read 24-26 and vector loads 33-38.
    __attribute__((target("avx2"))) static std::uint64_t sumAvx2(const std::uint64_t* x, std::int64_t n) {
        __m256i s[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
        for (std::int64_t i = 0; i + 16 <= n; i += 16)
            for (int k = 0; k < 4; ++k)
                s[k] = _mm256_add_epi64(s[k], _mm256_load_si256(reinterpret_cast<const __m256i*>(x + i + 4 * k)));
        alignas(32) std::uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                           _mm256_add_epi64(_mm256_add_epi64(s[0], s[1]), _mm256_add_epi64(s[2], s[3])));
        return lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    const bool avx2 = __builtin_cpu_supports("avx2");
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    static constexpr std::size_t count_ = std::size_t(1) << 27;  // 1 GiB
    std::unique_ptr<std::uint64_t, Free> buffer_;
    std::vector<double> rates_;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<std::int32_t> prompt(int n, int vocabulary) {
    std::vector<std::int32_t> ids(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) ids[std::size_t(i)] = std::int32_t((i * 7919 + 13) % vocabulary);
    return ids;
}

struct DecodeRate {
    double tokensPerSecond = 0;
    // The pool's active threads over the steps, as the engine chose them.
    int fewestThreads = 0, mostThreads = 0;
    double meanThreads = 0;
};

// Tokens per second of `steps` decode steps after each of `contexts` tokens of context. The contexts take
// turns, a slice of steps each: the machine's speed drifts over tenths of a second (other processes,
// the host), and a drift would otherwise land on one context's figure and not the other's. With a
// probe, a bandwidth pass goes before each turn, then one untimed step of each context: the pass leaves
// every cache full of its own lines, which decode on its own never meets.
std::vector<DecodeRate> decodeRates(LanguageModel& model, const std::vector<int>& contexts, int steps,
                                    BandwidthProbe* probe = nullptr) {
    const int slice = probe ? 8 : 4;
    struct Run {
        KVCacheList cache;
        std::int32_t token = 0;
        double elapsed = 0;
        DecodeRate rate;
    };
    std::vector<float> logits(std::size_t(model.vocabularySize()));
    std::vector<Run> runs;
    for (int context : contexts) {
        Run run{model.newCache(), 0, 0, {}};
        auto ids = prompt(context, model.vocabularySize());
        for (std::size_t i = 0; i < ids.size(); i += 512)
            model.forward(std::span<const std::int32_t>(ids).subspan(i, std::min<std::size_t>(512, ids.size() - i)),
                          run.cache, logits);
        run.token = argMax(logits);
        run.rate.fewestThreads = ThreadPool::shared().threadCount();
        runs.push_back(std::move(run));
    }
    for (int done = 0; done < steps; done += slice) {
        if (probe) {
            probe->pass();
            for (Run& run : runs) {
                model.forward(std::span<const std::int32_t>(&run.token, 1), run.cache, logits);
                run.token = argMax(logits);
            }
        }
        for (Run& run : runs) {
            const int n = std::min(slice, steps - done);
            auto start = Clock::now();
            for (int s = 0; s < n; ++s) {
                model.forward(std::span<const std::int32_t>(&run.token, 1), run.cache, logits);
                run.token = argMax(logits);
                // The count a step ran on is set just before it.
                int active = ThreadPool::shared().activeThreadCount();
                run.rate.fewestThreads = std::min(run.rate.fewestThreads, active);
                run.rate.mostThreads = std::max(run.rate.mostThreads, active);
                run.rate.meanThreads += double(active) / steps;
            }
            run.elapsed += seconds(start);
        }
    }
    std::vector<DecodeRate> rates;
    for (Run& run : runs) {
        run.rate.tokensPerSecond = steps / run.elapsed;
        rates.push_back(run.rate);
    }
    return rates;
}

// Other processes that each keep a core busy until this object goes.
class BusyProcesses {
public:
    explicit BusyProcesses(int count) {
        for (int i = 0; i < count; ++i) {
            pid_t child = ::fork();
            if (child == 0) {
                // The pool's threads are running: the child only spins, and ends with the benchmark however
                // the benchmark ends.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile std::uint64_t n = 0;
                for (;;) n = n + 1;
            }
            if (child > 0) children_.push_back(child);
        }
    }
    ~BusyProcesses() {
        for (pid_t child : children_) ::kill(child, SIGKILL);
        for (pid_t child : children_) ::waitpid(child, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;
    int count() const { return int(children_.size()); }

private:
    std::vector<pid_t> children_;
};

// Decode steps, untimed, for a while: the engine's thread count follows the machine's load a few looks
// after it changes.
void settle(LanguageModel& model, double forSeconds) {
    KVCacheList cache = model.newCache();
    std::vector<float> logits(std::size_t(model.vocabularySize()));
    auto ids = prompt(8, model.vocabularySize());
    model.forward(ids, cache, logits);
    std::int32_t token = argMax(logits);
    for (auto start = Clock::now(); seconds(start) < forSeconds;) {
        model.forward(std::span<const std::int32_t>(&token, 1), cache, logits);
        token = argMax(logits);
    }
}

struct LoadPairs {
    // Per context: tok/s of each pair's quiet and busy run, and the threads each kind of run used on average.
    std::vector<std::vector<double>> quiet, busy;
    std::vector<double> busyThreads, quietThreads;
    int processes = 0;
};

// Decode as decodeRates measures it, on a quiet machine and then with `processes` other busy ones,
// `pairs` times in turn: the machine's speed drifts, so each busy run is set against the quiet one
// just before it.
LoadPairs underLoad(LanguageModel& model, const std::vector<int>& contexts, int processes, int pairs, int steps) {
    LoadPairs result;
    result.quiet.resize(contexts.size());
    result.busy.resize(contexts.size());
    result.busyThreads.assign(contexts.size(), 0);
    result.quietThreads.assign(contexts.size(), 0);
    result.processes = processes;
    for (int p = 0; p < pairs; ++p) {
        for (int busy = 0; busy < 2; ++busy) {
            std::optional<BusyProcesses> others;
            if (busy) {
                others.emplace(processes);
                result.processes = std::min(result.processes, others->count());
            }
            settle(model, 0.4);
            const std::vector<DecodeRate> rates = decodeRates(model, contexts, steps);
            for (std::size_t c = 0; c < contexts.size(); ++c) {
                (busy ? result.busy : result.quiet)[c].push_back(rates[c].tokensPerSecond);
                (busy ? result.busyThreads : result.quietThreads)[c] += rates[c].meanThreads / pairs;
            }
        }
    }
    return result;
}

double prefillRate(LanguageModel& model, int tokens, int repeats) {
    auto ids = prompt(tokens, model.vocabularySize());
    std::vector<float> logits(std::size_t(model.vocabularySize()));
    double best = 0;
    for (int r = 0; r < repeats; ++r) {
        KVCacheList cache = model.newCache();
        auto start = Clock::now();
        model.forward(ids, cache, logits);
        best = std::max(best, tokens / seconds(start));
    }
    return best;
}

struct FirstToken {
    double loadSeconds = 0, firstTokenSeconds = 0;
};

FirstToken openToFirstToken(const std::filesystem::path& folder, const LoadOptions& options,
                            std::shared_ptr<LanguageModel>& model) {
    auto start = Clock::now();
    model = loadModel(folder, options);
    FirstToken result;
    result.loadSeconds = seconds(start);
    {
        KVCacheList cache = model->newCache();
        GenerateParameters parameters;
        parameters.maxTokens = 1;
        parameters.sampling.temperature = 0;
        auto ids = prompt(8, model->vocabularySize());
        TokenIterator iterator(ids, *model, cache, parameters);
        iterator.next();
    }
    result.firstTokenSeconds = seconds(start);
    return result;
}

// The child's side: one open to first token in this fresh process, then the cache file's write
// waited for, reported on stdout as "<first token ms> <write ms> <took the file: 0 no, 1 checked, 2 known>".
int openChild(const std::filesystem::path& folder, int threads, const std::string& cacheFolder) {
    ThreadPool::setSharedThreadCount(threads);
    LoadOptions options;
    if (cacheFolder != "-") options.repackCache = RepackCacheSettings{cacheFolder};
    std::shared_ptr<LanguageModel> model;
    FirstToken t = openToFirstToken(folder, options, model);
    auto start = Clock::now();
    RepackCache::waitForWrites();
    const auto counts = RepackCache::statistics();
    std::printf("%.3f %.3f %d\n", t.firstTokenSeconds * 1e3, seconds(start) * 1e3,
                counts.trusted > 0 ? 2 : counts.used > 0 ? 1 : 0);
    return 0;
}

// Runs openChild in a fresh process (the program again, so nothing of this one's memory is reused).
bool freshOpen(const std::filesystem::path& folder, int threads, const std::string& cacheFolder, double& firstTokenMs,
               double& writeMs, int& tookFile) {
    int out[2];
    if (::pipe(out) != 0) return false;
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::string t = std::to_string(threads);
        ::execl("/proc/self/exe", "LocalLMBenchmark", "--model", folder.c_str(), "--open-child", t.c_str(),
                cacheFolder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    return std::sscanf(text.c_str(), "%lf %lf %d", &firstTokenMs, &writeMs, &tookFile) == 3;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int onlyThreads = -1;
    bool repackCache = true;
    int childThreads = 0;
    std::string childCache;
    std::filesystem::path folder = std::filesystem::path(MURVEL_BENCH_MODEL_DIR) / "qwen2.5-0.5b-random-4bit";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc)
            folder = argv[++i];
        else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
            onlyThreads = std::max(0, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--fixed-threads") == 0)
            ThreadChooser::setEnabled(false);
        else if (std::strcmp(argv[i], "--no-repack-cache") == 0)
            repackCache = false;
        else if (std::strcmp(argv[i], "--open-child") == 0 && i + 2 < argc) {
            childThreads = std::max(1, std::atoi(argv[++i]));
            childCache = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: LocalLMBenchmark [--quick] [--model <folder>] [--threads <n>] "
                         "[--fixed-threads] [--no-repack-cache]\n");
            return 2;
        }
    }
    if (childThreads > 0) return openChild(folder, childThreads, childCache);
    // A model made before its tokenizer was grown to the model's size still holds the small
    // tokenizer's vocab.json: it is made again.
    if (!std::filesystem::exists(folder / "config.json") || std::filesystem::exists(folder / "vocab.json")) {
        std::printf("writing a random-weight model with the Qwen2.5-0.5B dimensions to %s\n", folder.c_str());
        std::fflush(stdout);
        // In a child process: what writing leaves in the heap would otherwise count in this process's
        // resident figure. No thread runs yet, so forking is safe.
        pid_t child = ::fork();
        if (child == 0) {
            try {
                auto spec = RandomModelSpec::qwen25HalfB();
                spec.tokenizerSource = fixtureTokenizerFolder(MURVEL_SOURCE_DIR);
                std::filesystem::remove_all(folder);
                writeRandomModel(folder, spec);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "cannot write the model: %s\n", e.what());
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "writing the model failed\n");
            return 1;
        }
    }
    const int all = ThreadPool::hardwareThreads();
    std::vector<int> threadCounts = {1, all};
    if (onlyThreads >= 0) threadCounts = {onlyThreads == 0 ? all : onlyThreads};
    std::printf("kernels: %s, cores: %d\n", kernels::bestKernels().name, all);
    {
        std::ifstream load("/proc/loadavg");
        std::string text;
        std::getline(load, text);
        std::printf("load average at start: %s\n", text.c_str());
    }

    // Fresh processes first: nothing this one touches later is handed to them.
    const std::filesystem::path cacheFolder = folder.parent_path() / "weights";
    std::printf("\nopen to first token in a fresh process (goal < 150 ms, warm page cache)\n");
    for (int threads : threadCounts) {
        std::error_code ec;
        std::filesystem::remove_all(cacheFolder, ec);
        struct Case {
            const char* what;
            std::string cache;
            bool settle = false;
        };
        // A file is taken unchecked only once a load has checked all of it after it was left alone for
        // a while (as between a product's loads); the wait gives it that time.
        const Case cases[] = {{"cache off", "-"},
                              {"no cache file (writes it)", cacheFolder.string()},
                              {"with the cache file", cacheFolder.string(), true},
                              {"with the cache file, again", cacheFolder.string()},
                              {"with the cache file, third", cacheFolder.string()}};
        for (const Case& c : cases) {
            if (c.settle) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
            double firstMs = 0, writeMs = 0;
            int tookFile = 0;
            if (!freshOpen(folder, threads, c.cache, firstMs, writeMs, tookFile)) {
                std::printf("  %d thread%s, %-27s failed\n", threads, threads == 1 ? "" : "s", c.what);
                continue;
            }
            std::printf("  %d thread%s, %-27s %8.1f ms", threads, threads == 1 ? " " : "s", c.what, firstMs);
            if (writeMs >= 1) std::printf("   (file written %.0f ms later)", writeMs);
            if (c.cache != "-" && std::strstr(c.what, "with"))
                std::printf("%s", tookFile == 2   ? "   (file known, not checked again)"
                                  : tookFile == 1 ? "   (file checked)"
                                                  : "   (file not used)");
            std::printf("\n");
        }
    }
    if (!repackCache) std::filesystem::remove_all(cacheFolder);
    // The cache files just written (hundreds of MB) would otherwise go to disk some 30 s later, in the
    // middle of whatever is timed then: this run's decode or the next program's.
    ::sync();

    const int steps = quick ? 8 : 64;
    for (std::size_t run = 0; run < threadCounts.size(); ++run) {
        const int threads = threadCounts[run];
        ThreadPool::setSharedThreadCount(threads);

        // As a fresh process would: nothing of the previous run's model kept for reuse.
        clearCache();
        LoadOptions options;
        if (repackCache) options.repackCache = RepackCacheSettings{cacheFolder};
        std::shared_ptr<LanguageModel> model;
        FirstToken times = openToFirstToken(folder, options, model);
        double loadTime = times.loadSeconds, firstToken = times.firstTokenSeconds;
        RepackCache::waitForWrites();
        ::sync();
        double rss = residentMegabytes();
        double weightMB = double(model->weightBytes()) / 1e6;
        double perToken = double(model->weightBytesPerToken());

        std::printf("\n== %d thread%s ==\n", threads, threads == 1 ? "" : "s");
        std::printf("load                         %8.1f ms\n", loadTime * 1e3);
        std::printf("open to first token          %8.1f ms   (goal < 150 ms, warm page cache%s)\n", firstToken * 1e3,
                    repackCache ? ", repack cache file" : ", no repack cache");
        std::printf("resident after load          %8.1f MB   (weights %.1f MB; goal within weights + 100 MB)\n", rss,
                    weightMB);
        // What the engine counts against what the process holds: the rest is the program itself.
        MemorySnapshot counted = memorySnapshot();
        std::printf(
            "engine memory counted        %8.1f MB   (%.1f in use + %.1f kept for reuse; resident - counted %.1f MB)\n",
            double(counted.activeBytes + counted.cacheBytes) / 1e6, double(counted.activeBytes) / 1e6,
            double(counted.cacheBytes) / 1e6, rss - double(counted.activeBytes + counted.cacheBytes) / 1e6);
        std::printf("weight bytes read per token  %8.1f MB\n", perToken / 1e6);
        const std::vector<int> contexts = {64, 512};
        std::vector<DecodeRate> rates;
        double bandwidth = 0, bestPass = 0;
        int passes = 0;
        {
            // Made after resident memory is read, gone before anything else is.
            BandwidthProbe probe;
            rates = decodeRates(*model, {contexts[0] - 1, contexts[1] - 1}, steps, &probe);
            bandwidth = median(probe.rates());
            bestPass = *std::max_element(probe.rates().begin(), probe.rates().end());
            passes = int(probe.rates().size());
        }
        std::printf(
            "memory read bandwidth        %8.1f GB/s   (median of %d pass%s over 1 GiB, one before each turn of "
            "the decode steps below; best pass %.1f)\n",
            bandwidth, passes, passes == 1 ? "" : "es", bestPass);
        for (std::size_t c = 0; c < contexts.size(); ++c) {
            const int context = contexts[c];
            const DecodeRate& rate = rates[c];
            double effective = rate.tokensPerSecond * perToken / 1e9;
            std::printf(
                "decode at %3d context        %8.1f tok/s   %6.1f GB/s effective = %5.1f %% of measured bandwidth "
                "(%.1f %% of the best pass)\n",
                context, rate.tokensPerSecond, effective, 100 * effective / bandwidth, 100 * effective / bestPass);
            if (threads != 1)
                std::printf("  threads used               %8.1f mean   (%d to %d of %d%s)\n", rate.meanThreads,
                            rate.fewestThreads, rate.mostThreads, threads,
                            ThreadChooser::enabled() ? ", chosen by the machine's load" : ", fixed");
        }
        std::printf("prefill of 256 tokens        %8.1f tok/s   (goal: at least the peer's Q4_0)\n",
                    prefillRate(*model, 256, quick ? 1 : 2));
        if (threads != 1) {
            // Three other processes keep three cores busy; decode should keep most of its quiet rate.
            constexpr int processes = 3;
            const int pairs = quick ? 2 : 8;
            const LoadPairs load = underLoad(*model, {contexts[0] - 1, contexts[1] - 1}, processes, pairs, steps);
            std::printf(
                "under load: %d other busy processes, %d pairs of a quiet and a busy run (goal: busy at least "
                "70 %% of quiet)\n",
                load.processes, pairs);
            for (std::size_t c = 0; c < contexts.size(); ++c) {
                std::vector<double> kept;
                for (int p = 0; p < pairs; ++p)
                    kept.push_back(load.busy[c][std::size_t(p)] / load.quiet[c][std::size_t(p)]);
                std::printf(
                    "decode under load, %3d context %6.2f of quiet   (median of the pairs, lowest %.2f; busy "
                    "%.1f tok/s on %.1f threads, quiet %.1f on %.1f)\n",
                    contexts[c], median(kept), *std::min_element(kept.begin(), kept.end()), median(load.busy[c]),
                    load.busyThreads[c], median(load.quiet[c]), load.quietThreads[c]);
                std::printf("  busy / quiet, each pair   ");
                for (double k : kept) std::printf(" %.2f", k);
                std::printf("\n");
            }
        }
    }
    return 0;
}
