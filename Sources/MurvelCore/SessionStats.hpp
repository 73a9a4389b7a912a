#pragma once

// The in-memory tally of one run of the live pipeline: what was asked,
// held back, vetoed and shown, how shown ghosts ended, and how long a ghost
// took to appear. Never written anywhere; readers format copies.

#include "MurvelCore/Suggestion.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

struct SessionStats {
    enum class GhostFate { accepted, typedThrough, dismissed, superseded };
    static constexpr std::array<GhostFate, 4> allGhostFates = {GhostFate::accepted, GhostFate::typedThrough,
                                                               GhostFate::dismissed, GhostFate::superseded};
    // Later ghosts still count but add no latency sample.
    static constexpr std::size_t maxLatencySamples = 2000;

    struct LengthDismissal {
        std::string bucket;
        double rate = 0;
        std::int64_t n = 0;
        friend bool operator==(const LengthDismissal&, const LengthDismissal&) = default;
    };

    std::int64_t requests = 0;
    std::int64_t suppressedBeforePredict = 0;
    std::int64_t cancelledBeforeResult = 0;
    std::int64_t emptyResults = 0;
    std::int64_t suppressedNoCaret = 0;
    std::map<std::string, std::int64_t> abstentionsByReason;
    std::int64_t shown = 0;
    std::map<std::string, std::int64_t> shownBySource;
    std::int64_t accepted = 0;
    std::int64_t acceptedChars = 0;
    std::int64_t typedThrough = 0;
    std::int64_t dismissed = 0;
    std::vector<double> latencyMillis;
    std::map<std::string, std::map<std::string, std::int64_t>> ghostFates;  // bucket → fate → count

    void reset() { *this = SessionStats{}; }

    void noteRequest() { ++requests; }
    void noteSuppressedBeforePredict() { ++suppressedBeforePredict; }
    void noteCancelled() { ++cancelledBeforeResult; }
    void noteEmpty() { ++emptyResults; }
    void noteSuppressedNoCaret() { ++suppressedNoCaret; }
    void noteAbstained(Suggestion::Abstention reason);
    void noteShown(std::string_view source, double latencyMillis);
    void noteAccepted(std::int64_t chars) {
        ++accepted;
        acceptedChars += chars;
    }
    void noteTypedThrough() { ++typedThrough; }
    void noteDismissed() { ++dismissed; }
    void noteGhostRetired(std::int64_t shownChars, GhostFate fate);

    std::int64_t suppressedByGate() const;
    double modelShare() const;
    double acceptRate() const;
    double cancellationRate() const;
    // Nearest rank: the lower middle sample for an even count, never an average.
    double percentileLatency(double p) const;
    double medianLatencyMillis() const { return percentileLatency(0.5); }
    double p95LatencyMillis() const { return percentileLatency(0.95); }
    std::vector<LengthDismissal> dismissalRateByLength() const;

    static std::string lengthBucket(std::int64_t characters);
    static std::string reasonBreakdown(const std::map<std::string, std::int64_t>& counts);

    std::string hudLine() const;
    std::string report() const;
    std::string fateReport() const;

    friend bool operator==(const SessionStats&, const SessionStats&) = default;
};

std::string_view rawValue(SessionStats::GhostFate fate);

}  // namespace murvel
