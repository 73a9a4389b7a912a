/*
 * Tallies what became of suggestions during a session and turns the counts into rates, latency
 * percentiles and two texts, a one-line summary and a report. The note methods only add to
 * counters, maps and the latency list; every rate is worked out from those when asked for, so
 * nothing derived can go stale. Reasons, sources and fates are stored under their text names, and
 * the lookups and the report depend on those exact strings.
 */
#include "MurvelCore/SessionStats.hpp"

#include "MurvelCore/TextFormat.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace murvel {

namespace {

// Report values are truncated toward zero, unlike the rounded HUD line.
std::string truncated(double value) {
    // Converting infinity or NaN to an integer is undefined, so such values print as 0.
    if (!std::isfinite(value)) return "0";
    return std::to_string(static_cast<std::int64_t>(value));
}

std::string rounded(double value) {
    return TextFormat::fixed(value, 0);
}

// By count descending, ties by name ascending.
std::vector<std::pair<std::string, std::int64_t>> ordered(const std::map<std::string, std::int64_t>& counts) {
    std::vector<std::pair<std::string, std::int64_t>> pairs(counts.begin(), counts.end());
    // The map hands over its pairs sorted by name and the stable sort keeps that order for equal
    // counts, so the comparison need only look at the count.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return pairs;
}

// The language model's answers are stored as "mlx" (records and peers rely on the name); the user
// reads "model".
std::string shownSourceName(const std::string& source) {
    if (source == "mlx") return "model";
    // Cutting three characters keeps the dot, so "mlx.a" is shown as "model.a".
    if (source.starts_with("mlx.")) return "model" + source.substr(3);
    return source;
}

// Counts of 2 for "a" and 5 for "b" give "b 5, a 2". Ties are ordered by the stored name, since
// renaming happens only as each name is written.
std::string joinedPairs(const std::map<std::string, std::int64_t>& counts,
                        std::string (*shownName)(const std::string&) = nullptr) {
    std::string text;
    for (const auto& [name, count] : ordered(counts)) {
        if (!text.empty()) text += ", ";
        text += (shownName ? shownName(name) : name) + " " + std::to_string(count);
    }
    return text;
}

}  // namespace

std::string_view rawValue(SessionStats::GhostFate fate) {
    switch (fate) {
        case SessionStats::GhostFate::accepted:
            return "accepted";
        case SessionStats::GhostFate::typedThrough:
            return "typedThrough";
        case SessionStats::GhostFate::dismissed:
            return "dismissed";
        case SessionStats::GhostFate::superseded:
            return "superseded";
    }
    // Reached only by a value outside the enumerators.
    return "superseded";
}

void SessionStats::noteAbstained(Suggestion::Abstention reason) {
    ++abstentionsByReason[std::string(rawValue(reason))];
}

void SessionStats::noteShown(std::string_view source, double latency) {
    ++shown;
    ++shownBySource[std::string(source)];
    // Once the list is full, later latencies are dropped while the shown counts go on, so the
    // percentiles then describe the earlier part of the session.
    if (latencyMillis.size() < maxLatencySamples) latencyMillis.push_back(latency);
}

void SessionStats::noteGhostRetired(std::int64_t shownChars, GhostFate fate) {
    // A ghost with no characters is ignored; lengthBucket would otherwise count it under "1-12".
    if (shownChars < 1) return;
    // Both map levels create a missing entry at zero. This tally is separate from the accepted,
    // typedThrough and dismissed totals, which are not changed here.
    ++ghostFates[lengthBucket(shownChars)][std::string(rawValue(fate))];
}

// Sums only the abstentions recorded by reason; the suppressions before predicting and for a
// missing caret have counters of their own.
std::int64_t SessionStats::suppressedByGate() const {
    std::int64_t sum = 0;
    for (const auto& [reason, count] : abstentionsByReason) sum += count;
    return sum;
}

double SessionStats::modelShare() const {
    // With nothing shown the share is 0 instead of the NaN that zero divided by zero would give.
    if (shown == 0) return 0;
    std::int64_t model = 0;
    for (const auto& [source, count] : shownBySource) {
        // A prefix test, so "mlx" and "mlx.a" both count as the model.
        if (source.starts_with("mlx")) model += count;
    }
    return static_cast<double>(model) / static_cast<double>(shown);
}

double SessionStats::acceptRate() const {
    return shown == 0 ? 0 : static_cast<double>(accepted) / static_cast<double>(shown);
}

double SessionStats::cancellationRate() const {
    return requests == 0 ? 0 : static_cast<double>(cancelledBeforeResult) / static_cast<double>(requests);
}

// Takes the nearest rank without interpolating, so the result is a latency that was really
// measured. For 10, 20, 30 and 40, p = 0.5 gives rank 2 and so 20; p = 0.95 gives ceil(3.8) = 4
// and so 40. A copy is sorted, leaving the samples in arrival order.
double SessionStats::percentileLatency(double p) const {
    if (latencyMillis.empty()) return 0;
    std::vector<double> sorted = latencyMillis;
    std::sort(sorted.begin(), sorted.end());
    const auto count = static_cast<std::int64_t>(sorted.size());
    const double raw = std::ceil(p * static_cast<double>(count));
    // The value is bounded before the cast because converting an out-of-range double is undefined.
    // The next step brings the rank into 1 to count, so p = 0 gives the smallest sample.
    std::int64_t rank = std::isfinite(raw) ? static_cast<std::int64_t>(std::clamp(raw, -1.0, 1e18)) : 1;
    rank = std::clamp<std::int64_t>(rank, 1, count);
    return sorted[static_cast<std::size_t>(rank - 1)];
}

std::vector<SessionStats::LengthDismissal> SessionStats::dismissalRateByLength() const {
    std::vector<LengthDismissal> rows;
    for (const auto& [bucket, fates] : ghostFates) {  // map order is bucket text order
        std::int64_t n = 0;
        for (const auto& [fate, count] : fates) n += count;
        // The key must match the text rawValue gives for the dismissed fate. A bucket without that
        // entry has a rate of 0; with 3 dismissed out of 12 the rate is 0.25.
        const auto found = fates.find("dismissed");
        const std::int64_t dismissedCount = found == fates.end() ? 0 : found->second;
        rows.push_back({bucket, n == 0 ? 0 : static_cast<double>(dismissedCount) / static_cast<double>(n), n});
    }
    return rows;
}

// The labels serve as map keys, so their text order must follow the lengths: "1-12" precedes
// "13-24" because '-' sorts before '3'. A label such as "100+" would land between those two.
std::string SessionStats::lengthBucket(std::int64_t characters) {
    if (characters <= 12) return "1-12";
    if (characters <= 24) return "13-24";
    if (characters <= 48) return "25-48";
    return "49+";
}

std::string SessionStats::reasonBreakdown(const std::map<std::string, std::int64_t>& counts) {
    if (counts.empty()) return "";
    return "   [" + joinedPairs(counts) + "]";
}

std::string SessionStats::hudLine() const {
    const std::string dot = " \u00B7 ";
    return "shown " + std::to_string(shown) + dot + "model " + rounded(modelShare() * 100) + "%" + dot + "accept " +
           rounded(acceptRate() * 100) + "%" + dot + "cancel " + rounded(cancellationRate() * 100) + "%" + dot +
           "quiet " + std::to_string(suppressedByGate()) + dot + "p50 " + rounded(medianLatencyMillis()) + "ms";
}

// Percentages are cut, not rounded: 2 accepted of 3 shown reads 66% here and 67% in the summary
// line.
std::string SessionStats::report() const {
    const std::string sources = shownBySource.empty() ? "\u2014" : joinedPairs(shownBySource, shownSourceName);
    const std::vector<std::string> lines = {
        "Session",
        "  requests           " + std::to_string(requests) +
            "   (suppressed before predict: " + std::to_string(suppressedBeforePredict) + ")",
        "  cancelled          " + std::to_string(cancelledBeforeResult) + "  (" + truncated(cancellationRate() * 100) +
            "% of requests)",
        "  empty results      " + std::to_string(emptyResults),
        "  suppressed, caret  " + std::to_string(suppressedNoCaret),
        "  suppressed, gate   " + std::to_string(suppressedByGate()) + reasonBreakdown(abstentionsByReason),
        "  shown              " + std::to_string(shown) + "   [" + sources + "]",
        "  model share        " + truncated(modelShare() * 100) + "%",
        "  accepted           " + std::to_string(accepted) + "  (" + std::to_string(acceptedChars) + " chars, " +
            truncated(acceptRate() * 100) + "% of shown)",
        "  typed through      " + std::to_string(typedThrough),
        "  dismissed          " + std::to_string(dismissed),
        "  keystroke\u2192ghost    p50 " + truncated(medianLatencyMillis()) + "ms  p95 " +
            truncated(p95LatencyMillis()) + "ms",
    };
    // Each line above ends with a line break, but fateReport adds none at its end, so the whole
    // report finishes without one.
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text + fateReport();
}

std::string SessionStats::fateReport() const {
    std::vector<LengthDismissal> rows = dismissalRateByLength();
    // Empty buckets are removed first, so the dash appears when no ghost has been counted at any
    // length.
    std::erase_if(rows, [](const LengthDismissal& row) { return row.n < 1; });
    if (rows.empty()) return "  ghost fates       \u2014";
    std::string text = "  ghost fates by length (does a longer ghost annoy more?)";
    for (const LengthDismissal& row : rows) {
        text += "\n    " + TextFormat::padded(row.bucket, 6) + " n=" + TextFormat::padded(std::to_string(row.n), 4) + " dismissed " +
                rounded(row.rate * 100) + "%";
    }
    return text;
}

}  // namespace murvel
