#pragma once

// The cancellation stress's summary, apart from the model so that its
// verdict can be checked on scripted counts.

#include <cstdint>
#include <iosfwd>

namespace murvel::Eval::CancelStress {

struct Tally {
    std::int64_t iterations = 0;
    double elapsedSeconds = 0;
    long cancelled = 0;
    long completed = 0;
    // Generations that threw, completions that threw, and a warm-up that could
    // not load the model: each would have reached a user as a silent fallback.
    long errors = 0;
};

// Prints the summary; the exit status (1 once there was an error).
int summary(std::ostream& out, const Tally& tally);

}  // namespace murvel::Eval::CancelStress
