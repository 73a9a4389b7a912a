/*
 * Follows session counters from the note calls that raise them to the rates, percentiles and text
 * derived from them. Each test fills its own SessionStats, then reads fields directly or compares
 * hudLine() and report(), which share the data but round differently. Report lines are picked by
 * index, so adding or moving a line in the report shifts the indices used here.
 */
#include "MurvelCore/SessionStats.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace murvel {
namespace {

// getline drops the newlines and still yields a last line that has none, so index 0 is the
// "Session" heading.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) out.push_back(line);
    return out;
}

// With no requests, ghosts or samples, each rate and percentile must come out as 0 rather than
// divide by zero or read an empty list. Empty breakdowns print as a dash.
TEST(SessionStats, FreshValue) {
    const SessionStats stats;
    EXPECT_EQ(stats.hudLine(), "shown 0 \u00B7 model 0% \u00B7 accept 0% \u00B7 cancel 0% \u00B7 quiet 0 \u00B7 p50 0ms");
    EXPECT_EQ(stats.report(),
              "Session\n"
              "  requests           0   (suppressed before predict: 0)\n"
              "  cancelled          0  (0% of requests)\n"
              "  empty results      0\n"
              "  suppressed, caret  0\n"
              "  suppressed, gate   0\n"
              "  shown              0   [\u2014]\n"
              "  model share        0%\n"
              "  accepted           0  (0 chars, 0% of shown)\n"
              "  typed through      0\n"
              "  dismissed          0\n"
              "  keystroke\u2192ghost    p50 0ms  p95 0ms\n"
              "  ghost fates       \u2014");
}

// Two cancellations in 12 requests are 16.67%, shown as 16% in the report and 17% in the HUD. The
// median of 99.6 ms likewise becomes 99 and 100.
TEST(SessionStats, ReportTruncatesWhileHudRounds) {
    SessionStats stats;
    for (int i = 0; i < 12; ++i) stats.noteRequest();
    stats.noteCancelled();
    stats.noteCancelled();
    for (const double ms : {88.2, 95.0, 99.6, 101.0, 120.4, 210.9}) stats.noteShown("mlx", ms);
    // Percentiles take a real sample by rank: of six, the median is the third (6 * 0.5) and p95
    // the sixth (5.7 rounded up).
    EXPECT_EQ(stats.medianLatencyMillis(), 99.6);
    EXPECT_EQ(stats.p95LatencyMillis(), 210.9);
    const auto report = lines(stats.report());
    EXPECT_EQ(report[2], "  cancelled          2  (16% of requests)");
    EXPECT_EQ(report[11], "  keystroke\u2192ghost    p50 99ms  p95 210ms");
    EXPECT_NE(stats.hudLine().find("cancel 17%"), std::string::npos);
    EXPECT_NE(stats.hudLine().find("p50 100ms"), std::string::npos);
}

TEST(SessionStats, Percentiles) {
    SessionStats one;
    one.latencyMillis = {42};
    for (const double p : {0.0, 0.5, 0.95, 1.0}) EXPECT_EQ(one.percentileLatency(p), 42);
    SessionStats twenty;
    // Samples go in from high to low, so the right answer depends on ordering them first. Rank 20
    // * 0.95 = 19 then gives the value 19.
    for (int i = 20; i >= 1; --i) twenty.latencyMillis.push_back(i);
    EXPECT_EQ(twenty.p95LatencyMillis(), 19);
    EXPECT_EQ(twenty.medianLatencyMillis(), 10);  // lower middle, not 10.5
}

// The 2001st latency is dropped while the counters go on, so percentiles describe the first 2000
// ghosts of a session.
TEST(SessionStats, LatencySamplesStopAtTheCap) {
    SessionStats stats;
    for (int i = 0; i < 2001; ++i) stats.noteShown("dictionary.word", i);
    EXPECT_EQ(stats.shown, 2001);
    EXPECT_EQ(stats.shownBySource.at("dictionary.word"), 2001);
    ASSERT_EQ(stats.latencyMillis.size(), 2000u);
    EXPECT_EQ(stats.latencyMillis.back(), 1999);
}

TEST(SessionStats, SourcesAndReasons) {
    SessionStats stats;
    for (int i = 0; i < 5; ++i) stats.noteShown("mlx", 10);
    stats.noteShown("dictionary.word", 10);
    stats.noteAbstained(Suggestion::Abstention::suspectedTypo);
    stats.noteAbstained(Suggestion::Abstention::lowConfidence);
    stats.noteAbstained(Suggestion::Abstention::lowConfidence);
    const auto report = lines(stats.report());
    // Reasons are listed by falling count, not in the order they were noted.
    EXPECT_EQ(report[5], "  suppressed, gate   3   [low-confidence 2, suspected-typo 1]");
    EXPECT_EQ(report[6], "  shown              6   [model 5, dictionary.word 1]");
    // Five of six shown ghosts came from "mlx", which the report calls "model": 83.3%, cut to 83%.
    EXPECT_EQ(report[7], "  model share        83%");
    // Equal counts fall back to name order, which keeps the text stable.
    EXPECT_EQ(SessionStats::reasonBreakdown({{"b", 1}, {"a", 1}}), "   [a 1, b 1]");
    EXPECT_EQ(SessionStats::reasonBreakdown({}), "");
}

TEST(SessionStats, GhostFatesByLength) {
    struct Case {
        std::int64_t chars;
        const char* bucket;
    } cases[] = {{1, "1-12"}, {12, "1-12"}, {13, "13-24"}, {24, "13-24"}, {48, "25-48"}, {49, "49+"}};
    // Upper bounds belong to their bucket: 12 is still "1-12", and 13 starts the next.
    for (const Case& c : cases) EXPECT_EQ(SessionStats::lengthBucket(c.chars), c.bucket) << c.chars;

    SessionStats stats;
    // A ghost of zero length is ignored and does not even create a bucket.
    stats.noteGhostRetired(0, SessionStats::GhostFate::dismissed);
    EXPECT_TRUE(stats.ghostFates.empty());
    stats.noteGhostRetired(5, SessionStats::GhostFate::accepted);
    stats.noteGhostRetired(12, SessionStats::GhostFate::accepted);
    stats.noteGhostRetired(3, SessionStats::GhostFate::dismissed);
    // Superseded ghosts count towards n but not as dismissed, hence 0% for three of them. In the
    // first bucket one of three was dismissed, giving 33%. Buckets without ghosts are left out.
    for (int i = 0; i < 3; ++i) stats.noteGhostRetired(20, SessionStats::GhostFate::superseded);
    EXPECT_EQ(stats.fateReport(),
              "  ghost fates by length (does a longer ghost annoy more?)\n"
              "    1-12   n=3    dismissed 33%\n"
              "    13-24  n=3    dismissed 0%");
    stats.reset();
    EXPECT_EQ(stats, SessionStats{});
}

TEST(SessionStats, RecordingTouchesOnlyItsField) {
    SessionStats stats;
    stats.noteAccepted(7);
    stats.noteTypedThrough();
    stats.noteDismissed();
    stats.noteEmpty();
    stats.noteSuppressedNoCaret();
    stats.noteSuppressedBeforePredict();
    // Comparing whole values also catches a note call that touches a field it should not.
    SessionStats expected;
    expected.accepted = 1;
    expected.acceptedChars = 7;
    expected.typedThrough = 1;
    expected.dismissed = 1;
    expected.emptyResults = 1;
    expected.suppressedNoCaret = 1;
    expected.suppressedBeforePredict = 1;
    EXPECT_EQ(stats, expected);
    EXPECT_EQ(stats.acceptRate(), 0);  // nothing shown yet
}

}  // namespace
}  // namespace murvel
