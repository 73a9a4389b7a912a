#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace murvel {

// Decode on all cores waits, every step, for the slowest worker; on a busy machine that is one whose
// core another process took, and one thread can beat eight. Between tokens (at most every
// `ThreadChooser::interval`) the engine measures how many cores the rest of the machine kept busy
// and runs the shared pool on that many fewer threads (at least one, never more than it was given).
// The results do not depend on the count.

// Cumulative CPU time, in seconds: all cores' non-idle time, all cores' time, this process's own.
// The chooser counts as its own only the pool's threads (the caller and the workers): the agent's main
// loop or input-method loop busy on one of the cores takes that core from decode like any other process.
struct CpuTimes {
    double busy = 0;
    double total = 0;
    double self = 0;
    bool valid = false;
};

// From /proc/stat and this process's CPU clock; `valid` is false where they cannot be read. Where the
// process may run on only some of the cores, only theirs count.
CpuTimes readCpuTimes();
// The busy and total seconds of a /proc/stat text: its first line (all cores), or with `cpus` the sum of
// those cores' lines. `self` is left 0.
CpuTimes parseCpuTimes(std::string_view stat, std::span<const int> cpus, long ticksPerSecond);

// The threads to use out of `asked` on `cores` cores, given two samples: the cores others kept busy
// between them (rounded to the nearest) are left to them.
int threadsLeftFree(const CpuTimes& before, const CpuTimes& after, int cores, int asked);

// The count to run on next, from the count now and what the last two looks left free: fewer at once
// (a thread that shares its core stalls every job), more only when both looks agree, since the
// others' share reads low while we crowd them (and one crowded step costs more than one on a thread
// too few).
int settledThreadCount(int current, int freeNow, int freeBefore);

// CPU seconds used so far by the calling thread and the shared pool's workers.
double poolCpuSeconds();

class ThreadChooser {
public:
    static constexpr double interval = 0.1;
    // The first look after the process starts comes sooner: a prompt and the first steps would
    // otherwise all run on every thread.
    static constexpr double firstInterval = 0.025;

    // Called by the models before each forward; cheap when the last look is recent.
    static void beforeStep();
    // Off: the pool runs on all its threads (for measuring, and for callers that pin the count).
    static void setEnabled(bool enabled);
    static bool enabled();
};

}  // namespace murvel
