/*
 * Feeds the end of each selected case's prefix through the shipped chain one character longer at a
 * time, times every completion, and turns the timings into a table and a pass-or-fail verdict.
 * typingLatency clears the prompt cache once per case, so a case's first request is the cold one
 * and those after it may reuse what came before. A FirstGhostClock lives for one request and is
 * filled by the partial callback while the predictor works. The timings gather in one
 * Measurements, which is all that report judges, and report's return value becomes the
 * experiment's exit status.
 */
#include "MurvelApp/Eval/TypingLatency.hpp"
#include "MurvelApp/Shell/ShellTexts.hpp"

#include "MurvelApp/Eval/Experiments.hpp"
#include "MurvelBase/Unicode.hpp"
#include "MurvelCore/TextFormat.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <ostream>

namespace murvel::Eval {

namespace TypingLatency {

namespace {

// An empty list gives 0, as in pct; max_element would return the end iterator there, which must
// not be dereferenced.
double largest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// pct sorts its own copy, so the order of values is kept. The count is cast because the format
// takes an int.
void line(std::ostream& out, const std::string& label, const std::vector<double>& values) {
    out << "  " << TextFormat::padded(label, 28)
        << printed(" n=%-4d p50 %7.1f ms   p95 %7.1f ms   max %7.1f ms", static_cast<int>(values.size()),
                   pct(values, 0.5), pct(values, 0.95), largest(values))
        << '\n';
}

// A substring test, so a longer source name that contains either word counts too. "nil", the entry
// for no suggestion, does not, and so weighs against the model's share.
bool servedByModel(const std::string& source) {
    return source.find("model") != std::string::npos || source.find("mlx") != std::string::npos;
}

}  // namespace

double pct(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double index = std::round(q * static_cast<double>(values.size() - 1));
    // Keeps a q outside 0…1 on the list: 1.2 with 10 values rounds to 11 and is held at 9.
    const auto at = static_cast<std::size_t>(std::clamp(index, 0.0, static_cast<double>(values.size() - 1)));
    return values[at];
}

int report(std::ostream& out, const Measurements& m, std::size_t caseCount, std::int64_t keystrokes,
           std::optional<double> warmCeilingMs) {
    out << "\n" << caseCount << " cases \u00d7 " << keystrokes << " keystrokes, cache left alone within a case:\n";
    line(out, "cold (context switch)", m.coldMs);
    line(out, "warm (next keystroke)", m.warmMs);
    line(out, "warm \u2192 first ghost", m.firstGhostMs);
    // typingLatency stores 0 for a warm request without a token count. Those entries are dropped
    // here so that they do not pull the percentiles down, which is why this row's n can be smaller
    // than the warm row's.
    std::vector<double> decoded;
    std::copy_if(m.decodeTokens.begin(), m.decodeTokens.end(), std::back_inserter(decoded),
                 [](double tokens) { return tokens > 0; });
    out << "  " << TextFormat::padded("warm decode (tokens)", 28)
        << printed(" n=%-4d p50 %7.1f      p95 %7.1f      max %7.1f", static_cast<int>(decoded.size()),
                   pct(decoded, 0.5), pct(decoded, 0.95), largest(decoded))
        << '\n';

    // Largest count first; equal counts by name, so reruns print alike.
    std::vector<std::pair<std::string, long>> sources(m.answeredBy.begin(), m.answeredBy.end());
    std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string answered;
    long total = 0, served = 0;
    for (const auto& [source, count] : sources) {
        answered += (answered.empty() ? "" : ", ") + ShellTexts::sourceDisplayName(source) + " " + std::to_string(count);
        total += count;
        if (servedByModel(source)) served += count;
    }
    out << "\n  answered by: " << answered << '\n';
    // A majority test in whole numbers: 2 of 5 warns (4 < 5), 3 of 6 does not (6 < 6), and no
    // requests at all stay silent. It only warns; the exit status is decided further down.
    if (2 * served < total) {
        out << "\n  \u26a0\ufe0e the model served " << served << "/" << total
            << " keystrokes \u2014 these numbers are mostly the dictionary fallback, not the shipped model path. "
               "Treat them as invalid.\n";
    }
    if (m.withoutModel > 0) {
        out << "\n  left out: " << m.withoutModel
            << " requests the model could not take (still loading, or its generation failed); the dictionary "
               "answered them, so they are not model latency.\n";
    }
    // An empty warm list has a p50 of 0, so the check below also keeps the ratio from dividing by
    // zero.
    const double coldP50 = pct(m.coldMs, 0.5), warmP50 = pct(m.warmMs, 0.5);
    if (warmP50 > 0) {
        out << printed("\n  warm is %.1f\u00d7 faster at p50 (%.0f ms \u2192 %.0f ms)", coldP50 / warmP50, coldP50,
                       warmP50)
            << '\n';
    }
    out << "\nThe release gate's `generate_p95_ms` describes the cold row only, because\n"
           "`EvalRunner.resetCachePerCase` is on. The warm row is what a user feels for every\n"
           "keystroke after the first in a context.\n";

    // With no warm keystroke on the model there is nothing to hold to a
    // budget, and an empty list's p95 of 0 would read as a pass.
    if (m.warmMs.empty()) {
        out << "\n  [FAIL] no warm keystroke was measured on the model \u2014 nothing to hold to a budget.\n";
        return 1;
    }
    const double budget = warmCeilingMs.value_or(defaultBudgetMs);
    // A ceiling of zero or less switches the verdict off: no PASS or FAIL line, status 0. The
    // empty-list check comes first, so even then a run without warm timings fails. Written as a
    // negation, the test treats NaN as off too.
    if (!(budget > 0)) return 0;
    const double warmP95 = pct(m.warmMs, 0.95);
    // Reaching the budget exactly passes. The comparison uses the unrounded value while the line
    // prints whole milliseconds, so 300.4 against 300 fails though both print as 300.
    const bool passed = warmP95 <= budget;
    out << printed("\n  [%s] warm p95 %.0f ms against a %.0f ms budget (%s)", passed ? "PASS" : "FAIL", warmP95, budget,
                   "the ~300ms gap between keystrokes at 40 WPM")
        << '\n';
    if (passed) return 0;
    out << "  A suggestion slower than the gap between keystrokes is stale before it lands. This is the arm the "
           "user waits on.\n";
    return 1;
}

}  // namespace TypingLatency

namespace {

// When the first streamed ghost of one request arrived, and what the partials were; partials may
// come from the model's own thread.
class FirstGhostClock {
public:
    using Clock = std::chrono::steady_clock;
    // The caller hands in the start so that the first-ghost time and the request's total time
    // count from the same instant.
    explicit FirstGhostClock(Clock::time_point start) : start_(start) {}
    // The first call fixes the arrival time and the length; later calls only raise the count.
    void mark(const Suggestion& partial) {
        std::lock_guard lock(mutex_);
        if (!first_) {
            first_ = Clock::now();
            firstChars_ = Unicode::characterCount(partial.text);
        }
        ++partials_;
    }
    // Nothing until a partial has arrived. requestLine then prints "-", and typingLatency uses the
    // whole request time in its place.
    std::optional<double> elapsedMs() {
        std::lock_guard lock(mutex_);
        if (!first_) return std::nullopt;
        return std::chrono::duration<double, std::milli>(*first_ - start_).count();
    }
    std::size_t partials() {
        std::lock_guard lock(mutex_);
        return partials_;
    }
    std::size_t firstChars() {
        std::lock_guard lock(mutex_);
        return firstChars_;
    }

private:
    // Guards first_, partials_ and firstChars_, which the callback may write on another thread;
    // start_ does not change after construction.
    std::mutex mutex_;
    Clock::time_point start_;
    std::optional<Clock::time_point> first_;
    std::size_t partials_ = 0;
    std::size_t firstChars_ = 0;
};

// The answer's characters as one quoted line: a blank or a line break that holds a ghost back shows.
std::string quoted(const std::string& text) {
    // Goes byte by byte, which leaves UTF-8 intact: no byte of a multi-byte character equals one
    // of the ASCII characters tested here.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '"' || c == '\\') out += std::string("\\") + c;
        else out += c;
    }
    return out + "\"";
}

// One request's line: what it cost and where, for finding what a slow one waited on.
void requestLine(std::ostream& out, std::size_t caseIndex, std::size_t key, double ms, FirstGhostClock& clock,
                 const std::optional<ModelRuntime::CacheReuse>& reuse,
                 const std::optional<ObservedGenerator::Timing>& timing, const std::optional<Suggestion>& suggestion) {
    const auto ghost = clock.elapsedMs();
    // In the cache and timing columns -1 means that no generation ran for this request, which
    // keeps it apart from a real 0. Timings are held in seconds, hence the × 1000. The c_str() of
    // the temporary string stays valid until this whole statement ends.
    out << printed("  request %2zu.%-2zu %-4s %7.1f ms  first ghost %7s  prompt %4d reused %4d fed %4d  "
                   "prefill %6.1f decode %6.1f ms  tokens %3lld  partials %2zu (first %2zu chars)  ",
                   caseIndex, key, key == 0 ? "cold" : "warm", ms,
                   ghost ? printed("%.1f", *ghost).c_str() : "-", reuse ? reuse->promptTokens : -1,
                   reuse ? reuse->reusedTokens : -1, reuse ? reuse->fedTokens : -1, timing ? timing->prompt * 1000 : -1.0,
                   timing ? timing->generate * 1000 : -1.0,
                   static_cast<long long>(suggestion && suggestion->tokensDecoded ? *suggestion->tokensDecoded : 0),
                   clock.partials(), clock.firstChars())
        << (suggestion ? quoted(suggestion->text) : std::string("none")) << '\n';
}

}  // namespace

// With 12 keystrokes and a prefix of 40 characters the lengths run from 28 to 40: 13 requests, one
// cold and 12 warm. Both counts are cast to an unsigned type, so they must not be negative.
int typingLatency(Environment& environment, const std::vector<EvalCase>& cases, std::int64_t caseLimit,
                  std::int64_t keystrokes, std::optional<double> warmCeilingMs, bool perRequest) {
    std::ostream& out = *environment.out;
    ShippedChain chain = shippedChain(environment, "Murvel typing latency");

    // Prefixes must be longer than this, so the cold request has at least 9 characters to work on
    // and the subtraction that gives base cannot wrap.
    const auto needed = static_cast<std::size_t>(keystrokes) + 8;
    // Points into cases, which must stay unchanged until the loop ends.
    std::vector<const EvalCase*> selected;
    for (const auto& evalCase : cases) {
        if (selected.size() >= static_cast<std::size_t>(caseLimit)) break;
        if (Unicode::characterCount(evalCase.prefix) > needed) selected.push_back(&evalCase);
    }
    if (selected.empty()) {
        fail(environment, "No cases with a prefix longer than " + std::to_string(needed) + " characters.", false);
    }

    out << "Loading weights\u2026\n";
    out.flush();
    // Done before any clock starts, so that its cost does not land in the first case's cold
    // timing.
    warmUp(*chain.model);

    TypingLatency::Measurements m;
    for (std::size_t caseIndex = 0; caseIndex < selected.size(); ++caseIndex) {
        const EvalCase* evalCase = selected[caseIndex];
        const std::size_t n = Unicode::characterCount(evalCase->prefix);
        const std::size_t base = n - static_cast<std::size_t>(keystrokes);
        // Must stay outside the inner loop: a reset at every length would make each request cold
        // and leave the warm figures without meaning.
        chain.model->generator().resetPromptCache();
        for (std::size_t length = base; length <= n; ++length) {
            const TextContext context = cutContext(*evalCase, length);
            // The counters are running totals, so only the difference across the call tells what
            // this request did. They are read outside the timed stretch.
            const auto before = chain.observed->counts();
            const auto t0 = FirstGhostClock::Clock::now();
            FirstGhostClock clock(t0);
            // The callback holds clock by reference, so no partial may arrive once this iteration
            // is over.
            const auto suggestion = chain.predictor->complete(context, [&clock](const Suggestion& partial) { clock.mark(partial); });
            const double ms = std::chrono::duration<double, std::milli>(FirstGhostClock::Clock::now() - t0).count();
            const auto after = chain.observed->counts();
            const bool modelAnswered = after.generated > before.generated;
            if (perRequest) {
                // The runtime's figures are those of its last generation: none may have run for this request.
                std::optional<ObservedGenerator::Timing> timing;
                std::optional<ModelRuntime::CacheReuse> reuse;
                if (modelAnswered) {
                    timing = chain.observed->lastTiming();
                    reuse = chain.model->lastCacheReuse();
                }
                requestLine(out, caseIndex, length - base, ms, clock, reuse, timing, suggestion);
            }
            // Counts before the exclusions below, so the "answered by" line covers requests that
            // the latency lists leave out.
            ++m.answeredBy[suggestion ? suggestion->source : "nil"];
            // A request is left out only if a not-ready or failed count rose and no generation
            // succeeded. One where none of the three moved keeps its timing.
            if (!modelAnswered && (after.notReady > before.notReady || after.failed > before.failed)) {
                ++m.withoutModel;
                continue;
            }
            // A cold request gives only its total time; tokens and first-ghost times are gathered
            // for warm ones alone.
            if (length == base) {
                m.coldMs.push_back(ms);
                continue;
            }
            m.warmMs.push_back(ms);
            // The three warm lists grow together, one entry each per request, so their counts
            // agree. A missing token count goes in as 0, and a request without a partial counts
            // its full time as the first ghost.
            m.decodeTokens.push_back(
                suggestion && suggestion->tokensDecoded ? static_cast<double>(*suggestion->tokensDecoded) : 0);
            m.firstGhostMs.push_back(clock.elapsedMs().value_or(ms));
        }
    }
    return TypingLatency::report(out, m, selected.size(), keystrokes, warmCeilingMs);
}

}  // namespace murvel::Eval
