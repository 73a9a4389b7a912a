/*
 * Checks process measurements in two ways: against a real child process whose memory, threads and
 * open files grow by known amounts, and against scripted counter values whose percentages can be
 * worked out exactly. The child is this same test binary, started again with an environment
 * variable that diverts it into a loop of one-byte commands. Each command is answered only after
 * its step is carried out, so a measurement taken after send() sees the grown process. The
 * scripted tests replace the probe's queries with queues, so the entries must stand in the order
 * in which the probe asks for them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "MurvelApp/ResourceProbe.hpp"

namespace murvel {
namespace {

// ---- The known child process -------------------------------------------------
// The test binary re-executes itself with MURVEL_PROBE_CHILD set; this runs
// before main() in the child and never returns. Commands arrive on stdin one
// byte each, every step is acknowledged with one byte on stdout.
constexpr size_t kChildMemory = 64u << 20;
constexpr int kChildThreads = 3;
constexpr int kChildFiles = 10;

[[noreturn]] void runProbeChild() {
    std::atomic<bool> spin{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sink{0};
    std::vector<std::thread> threads;
    std::vector<char> memory;
    auto ack = [] {
        const char byte = 'k';
        if (write(1, &byte, 1) != 1) _exit(3);
    };
    ack();  // ready: the baseline
    // The read returns 0 once the parent closes its end of the pipe, which ends the loop.
    // ProbeChild's destructor relies on this to make the child quit.
    for (char command; read(0, &command, 1) == 1;) {
        if (command == 'g') {  // grow: memory, threads, files
            memory.assign(kChildMemory, 1);
            // Touches one byte in each 4096-byte step, 16384 writes for the 64 MiB, because only
            // pages that were written count as resident.
            for (size_t i = 0; i < memory.size(); i += 4096) memory[i] = static_cast<char>(i);
            for (int i = 0; i < kChildThreads; ++i) {
                // The threads refer to this function's locals, so they are joined before it ends.
                // A waiting thread sleeps 2 ms a turn and uses little CPU; a spinning one does
                // 100000 additions before it looks at the flags again.
                threads.emplace_back([&] {
                    while (!stop) {
                        if (spin) {
                            for (int k = 0; k < 100000; ++k) sink.fetch_add(1, std::memory_order_relaxed);
                        } else {
                            std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        }
                    }
                });
            }
            // These descriptors stay open on purpose, so the count remains raised by ten for the
            // rest of the child's life.
            for (int i = 0; i < kChildFiles; ++i) open("/dev/null", O_RDONLY);
        } else if (command == 's') {
            spin = true;
        } else if (command == 'q') {
            spin = false;
        }
        ack();
    }
    stop = true;
    for (auto& t : threads) t.join();
    _exit(0);
}

[[maybe_unused]] const bool kIsProbeChild = [] {
    if (std::getenv("MURVEL_PROBE_CHILD") != nullptr) runProbeChild();
    return false;
}();

// Owns the child process and the parent's two pipe ends. The constructor returns after the child's
// first acknowledgement, so readings taken right away are a baseline from before any growth.
class ProbeChild {
public:
    ProbeChild() {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must give up its copy of the write end, or its own read would never meet
            // end of file after the parent closes the pipe.
            close(in[1]);
            close(out[0]);
            setenv("MURVEL_PROBE_CHILD", "1", 1);
            // The child's sanitizer must not report the deliberately leaked descriptors' memory.
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
            execv("/proc/self/exe", argv);
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy closed, a child that dies or cannot start makes waitForAck() read
        // end of file and fail instead of waiting for ever.
        close(out[1]);
        commands_ = in[1];
        acks_ = out[0];
        waitForAck();
    }
    ~ProbeChild() {
        // Closing comes before waiting: the child leaves its loop only at end of file, so the
        // other order would block here for good.
        close(commands_);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(acks_);
    }
    pid_t pid() const { return pid_; }
    void send(char command) {
        // A failed write leaves the method here, before it waits for an answer that could not
        // come.
        ASSERT_EQ(write(commands_, &command, 1), 1);
        waitForAck();
    }

private:
    void waitForAck() {
        char byte = 0;
        ASSERT_EQ(read(acks_, &byte, 1), 1);
    }
    pid_t pid_ = -1;
    int commands_ = -1;
    int acks_ = -1;
};

TEST(ResourceProbeTest, ReadsAKnownChildProcess) {
    ProbeChild child;
    const pid_t pid = child.pid();
    const auto rss0 = ProcessInfo::residentBytes(pid);
    const auto threads0 = ProcessInfo::threadCount(pid);
    const auto files0 = ProcessInfo::fileDescriptorCount(pid);
    ASSERT_TRUE(rss0 && threads0 && files0);

    child.send('g');
    const auto rss1 = ProcessInfo::residentBytes(pid);
    ASSERT_TRUE(rss1);
    // Memory is only bounded from below, since thread stacks and the allocator add to the 64 MiB.
    // Threads and descriptors are exact counts and must match to the unit.
    EXPECT_GE(*rss1, *rss0 + kChildMemory);
    EXPECT_EQ(ProcessInfo::threadCount(pid), *threads0 + kChildThreads);
    EXPECT_EQ(ProcessInfo::fileDescriptorCount(pid), *files0 + kChildFiles);

    ResourceProbe probe(pid);
    EXPECT_EQ(probe.cpuPercent(), 0.0);  // the first reading only sets the baseline
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double idle = probe.cpuPercent();
    child.send('s');
    const auto cpuBefore = ProcessInfo::cpuNanos(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // This reading covers the time since the idle one, so the probe must not be asked in between;
    // the direct cpuNanos() calls leave its baseline alone. Three unhindered threads would come
    // near 300 percent.
    const double busy = probe.cpuPercent();
    const auto cpuAfter = ProcessInfo::cpuNanos(pid);
    child.send('q');
    ASSERT_TRUE(cpuBefore && cpuAfter);
    // Three spinning threads on a shared machine: loose bounds that still tell idle from busy.
    EXPECT_LT(idle, 50.0);
    EXPECT_GT(busy, 30.0);
    EXPECT_GT(*cpuAfter - *cpuBefore, 50'000'000u);

    const auto sample = probe.sample(false, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_GE(sample.footprintBytes, kChildMemory);
    EXPECT_EQ(sample.threadCount, *threads0 + kChildThreads);
}

TEST(ResourceProbeTest, OwnProcessFiguresMatchWhatItOpens) {
    ResourceProbe probe;
    const auto before = probe.fileDescriptorCount();
    ASSERT_TRUE(before);
    const int fd = open("/dev/null", O_RDONLY);
    EXPECT_EQ(probe.fileDescriptorCount(), *before + 1);
    close(fd);
    EXPECT_GT(probe.footprintBytes(), 0u);
    EXPECT_EQ(Memory::residentBytes() > 0, true);
    EXPECT_GE(probe.threadCount(), 1);
    EXPECT_GT(ProcessInfo::physicalMemoryBytes(), 0u);
}

TEST(ResourceProbeTest, GoneProcessReadsNothing) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    // The child has to be reaped first, because an ended process keeps its entry in the process
    // table until its parent waits for it.
    waitpid(pid, nullptr, 0);
    EXPECT_FALSE(ProcessInfo::residentBytes(pid));
    EXPECT_FALSE(ProcessInfo::threadCount(pid));
    EXPECT_FALSE(ProcessInfo::fileDescriptorCount(pid));
    ResourceProbe probe(pid);
    // The plain getters fall back to 0 for a process that is gone, while the optional ones stay
    // empty, so a caller can tell a failure from a real zero.
    EXPECT_EQ(probe.footprintBytes(), 0u);
    EXPECT_FALSE(probe.footprintReading());
    EXPECT_EQ(probe.threadCount(), 0);
    EXPECT_FALSE(probe.fileDescriptorCount());
}

// ---- CPU arithmetic with scripted sources -----------------------------------

struct Script {
    // Total CPU time in nanoseconds, as a running count; an empty entry plays a failed query.
    std::deque<std::optional<uint64_t>> cpu;
    std::deque<uint64_t> clock;
    std::deque<std::optional<uint64_t>> footprint;
};

// The returned sources keep a reference to the script, so it must outlive the probe. Each query
// removes one entry, and a queue must not run dry, since front() on an empty deque is undefined.
ResourceProbe::Sources scripted(Script& s) {
    auto pop = [](auto& queue) {
        auto value = queue.front();
        queue.pop_front();
        return value;
    };
    return {
        [&s, pop] { return pop(s.cpu); },       [&s, pop] { return pop(s.clock); },
        [&s, pop] { return pop(s.footprint); }, [] { return std::optional<int>(5); },
        [] { return std::optional<int>(); },
    };
}

TEST(ResourceProbeTest, CpuPercentCoversTheTimeSinceTheLastSuccessfulReading) {
    constexpr uint64_t s = 1'000'000'000;
    Script script;
    // first call; one idle second (1 % busy); no clock advance; failed query; two busy cores.
    script.cpu = {10 * s, 10 * s + s / 100, 10 * s + s / 100, std::nullopt, 12 * s + s / 100};
    // One entry fewer than the CPU list, as the failed query takes no clock reading. The last call
    // therefore compares 12.01 s at 102 s with 10.01 s at 101 s: 2 s of CPU in 1 s is 200 percent.
    script.clock = {100 * s, 101 * s, 101 * s, 102 * s};
    ResourceProbe probe(scripted(script));
    EXPECT_EQ(probe.cpuPercentReading(), std::nullopt);  // baseline only
    EXPECT_NEAR(probe.cpuPercent(), 1.0, 1e-9);
    EXPECT_EQ(probe.cpuPercent(), 0.0);                  // the clock did not advance
    EXPECT_EQ(probe.cpuPercentReading(), std::nullopt);  // the query failed; the reading is kept
    EXPECT_NEAR(probe.cpuPercent(), 200.0, 1e-9);        // from the last successful reading
}

TEST(ResourceProbeTest, SampleKeepsThePeaks) {
    constexpr uint64_t s = 1'000'000'000;
    Script script;
    // The CPU count rises by 0.5 s and then 0.1 s over clock steps of 1 s, which gives 50 and then
    // 10 percent, so the CPU peak has to stay at 50.
    script.cpu = {0, s / 2, s / 2 + s / 10};
    script.clock = {0, s, 2 * s};
    script.footprint = {500, 300, std::nullopt};
    ResourceProbe probe(scripted(script));
    const auto first = probe.sample(true, 1, 2, 3);
    const auto second = probe.sample(false, std::nullopt, std::nullopt, std::nullopt);
    const auto third = probe.sample(false, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(first.footprintPeakBytes, 500u);
    EXPECT_EQ(first.engineActiveBytes, 1u);
    EXPECT_TRUE(first.modelResident);
    EXPECT_EQ(first.threadCount, 5);
    EXPECT_FALSE(first.fileDescriptorCount);
    EXPECT_EQ(second.footprintBytes, 300u);
    EXPECT_EQ(second.footprintPeakBytes, 500u);
    EXPECT_NEAR(second.cpuPercent, 50.0, 1e-9);
    EXPECT_NEAR(third.cpuPercent, 10.0, 1e-9);
    EXPECT_NEAR(third.cpuPeakPercent, 50.0, 1e-9);
    EXPECT_EQ(third.footprintBytes, 0u);  // a failed query reads 0 and never raises the peak
    EXPECT_EQ(third.footprintPeakBytes, 500u);
}

}  // namespace
}  // namespace murvel
