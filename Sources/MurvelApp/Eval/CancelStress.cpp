/*
 * Starts completions one after another and cancels most of them after a random pause, to provoke
 * races between cancelling and generating. cancelStress warms the model, picks the cases, then
 * runs each completion on its own thread and waits for it before starting the next. Failures are
 * gathered from the warm-up, from exceptions on those threads and from the chain's own failure
 * count. summary turns the tally into text and an exit status.
 */
#include "MurvelApp/Eval/CancelStress.hpp"

#include "MurvelApp/Eval/Experiments.hpp"
#include "MurvelBase/RandomBytes.hpp"
#include "MurvelBase/Unicode.hpp"

#include <chrono>
#include <future>
#include <ostream>
#include <thread>

namespace murvel::Eval {

namespace {

constexpr std::size_t longPrefix = 400;
constexpr std::size_t maxCases = 60;
constexpr std::int64_t cutCycle = 12;
constexpr std::int64_t completionCadence = 7;
constexpr std::uint32_t maxPauseMs = 250;

// Uniform over 0…250 from the system's secure source, without modulo bias.
std::uint32_t pauseMs() {
    constexpr std::uint32_t span = maxPauseMs + 1;
    // The largest multiple of 251 that fits: UINT32_MAX % 251 is 122, so the limit is 4294967173.
    // Draws at or above it are thrown away and redrawn; keeping them would make the low remainders
    // slightly more likely.
    constexpr std::uint32_t limit = UINT32_MAX - UINT32_MAX % span;
    for (;;) {
        std::uint32_t draw = 0;
        fillRandomBytes(&draw, sizeof draw);
        if (draw < limit) return draw % span;
    }
}

// The long prefixes first; without any, the first cases as they are. Empty
// prefixes are left out: there is nothing to cut or to complete.
std::vector<const EvalCase*> stressCases(const std::vector<EvalCase>& cases) {
    std::vector<const EvalCase*> selected;
    for (const auto& evalCase : cases) {
        // A prefix of exactly 400 characters is not long enough; 401 is. The pointers refer into
        // the caller's vector, which must outlive the selection.
        if (selected.size() < maxCases && Unicode::characterCount(evalCase.prefix) > longPrefix) {
            selected.push_back(&evalCase);
        }
    }
    if (!selected.empty()) return selected;
    for (const auto& evalCase : cases) {
        if (selected.size() < maxCases && !evalCase.prefix.empty()) selected.push_back(&evalCase);
    }
    return selected;
}

}  // namespace

namespace CancelStress {

// One error is enough for status 1, however many attempts went well. Cancelled and completed
// counts are printed but don't affect the verdict.
int summary(std::ostream& out, const Tally& t) {
    out << "\n"
        << printed("%lld iterations in %.0fs \u2014 %ld cancelled, %ld run to completion, %ld errors",
                   static_cast<long long>(t.iterations), t.elapsedSeconds, t.cancelled, t.completed, t.errors)
        << '\n';
    if (t.errors > 0) {
        out << "\n"
            << t.errors << " error" << (t.errors == 1 ? "" : "s") << " in " << t.iterations
            << " attempts: a completion or generation failed, or the model could not be\n"
               "loaded. The chain hides such a failure behind the dictionary, so a user sees no error,\n"
               "only worse suggestions. This run does not count as surviving.\n";
        return 1;
    }
    out << "\nNo abort. That is evidence the cancellation path survived " << t.iterations
        << " attempts, not\nproof the race is gone \u2014 it is probabilistic, and the original only showed up live.\n"
           "Re-run with a larger --iterations after touching the cache, the prompt budget, or\n"
           "anything in the generate loop.\n";
    return 0;
}

}  // namespace CancelStress

int cancelStress(Environment& environment, const std::vector<EvalCase>& cases, std::int64_t iterations) {
    std::ostream& out = *environment.out;
    ShippedChain chain = shippedChain(environment, "Murvel cancellation stress");
    out << "Loading weights\u2026\n";
    out.flush();
    CancelStress::Tally tally;
    tally.iterations = iterations;
    // A failed warm-up counts as an error but does not end the run, so the loop below still
    // executes.
    if (!warmUp(*chain.model)) ++tally.errors;

    const auto selected = stressCases(cases);
    if (selected.empty()) fail(environment, "no corpus cases to stress with", false);

    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Incremented on the completion threads, hence atomic.
    std::atomic<long> thrown{0};
    for (std::int64_t k = 0; k < iterations; ++k) {
        const EvalCase& evalCase = *selected[static_cast<std::size_t>(k) % selected.size()];
        const std::size_t count = Unicode::characterCount(evalCase.prefix);
        const auto cut = static_cast<std::size_t>(k % cutCycle);
        // Drops 0 to 11 characters from the end, so successive rounds over the same case tend to
        // differ in length. With 500 characters, k = 14 gives cut 2 and keeps 498. A prefix too
        // short for its cut keeps one character: 5 characters with cut 4 fails 5 > 5 and becomes
        // 1.
        const TextContext context = cutContext(evalCase, count > cut + 1 ? count - cut : 1);
        CancellationSource source;
        // Context and token are copied into the task; the rest is borrowed, which holds because
        // both branches below wait for the task before the iteration ends. An exception is counted
        // here, since nothing calls get() on the future to rethrow it.
        auto task = std::async(std::launch::async, [&, context, token = source.token()] {
            try {
                (void)chain.predictor->complete(context, token);
            } catch (...) {
                thrown.fetch_add(1);
            }
        });
        // Every seventh iteration (k = 6, 13, 20) is left to finish, so cancelled runs are also
        // followed by a full one. As 7 and 12 share no factor, the full runs go through all the
        // cut lengths too.
        if (k % completionCadence == completionCadence - 1) {
            task.wait();
            ++tally.completed;
        } else {
            if (const auto pause = pauseMs(); pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            // The completion may already have finished during the pause; it is still tallied as
            // cancelled.
            source.cancel();
            task.wait();
            ++tally.cancelled;
        }
        const std::int64_t n = k + 1;
        if (n % 100 == 0) {
            out << printed("  %4lld/%lld   %.0fs elapsed   still alive", static_cast<long long>(n),
                           static_cast<long long>(iterations), elapsed())
                << '\n';
            out.flush();
        }
    }
    tally.elapsedSeconds = elapsed();
    // Read after the last wait, so no completion thread can still add to thrown.
    tally.errors += thrown.load() + chain.observed->counts().failed;
    return CancelStress::summary(out, tally);
}

}  // namespace murvel::Eval
