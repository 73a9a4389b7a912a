#pragma once

#include "EvalKit/EvalCase.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Keystrokes saved by accepting grey text, against the attention it costs.
// Every count is in user-perceived characters; canonically equivalent texts
// compare equal.
namespace murvel::Scoring {

enum class AcceptMode { chunked, whole };
inline constexpr std::array<AcceptMode, 2> allAcceptModes{AcceptMode::chunked, AcceptMode::whole};
std::string_view acceptModeName(AcceptMode mode);
std::optional<AcceptMode> acceptModeNamed(std::string_view name);

enum class Metric { charsSaved, netValueLambda2, netValue, charsSavedSplitPunctuation };
inline constexpr std::array<Metric, 4> allMetrics{Metric::charsSaved, Metric::netValueLambda2, Metric::netValue,
                                                  Metric::charsSavedSplitPunctuation};
std::string_view metricName(Metric metric);
// Exactly the four stored names.
std::optional<Metric> metricNamed(std::string_view name);
// The stored names and "chars_saved_per_case"; case-sensitive.
std::optional<Metric> parseMetric(std::string_view name);

struct DistractionCost {
    double lambda = 2.0;
    int saturationChars = 40;

    static const DistractionCost standard;
    double cost(int wastedChars) const;

    friend bool operator==(const DistractionCost&, const DistractionCost&) = default;
};
inline const DistractionCost DistractionCost::standard{2.0, 40};

struct CaseOutcome {
    bool shown = false;
    int charsSaved = 0;
    int taps = 0;
    int acceptedChars = 0;
    int suggestionChars = 0;
    bool harmful = false;
    bool firstChunkMatch = false;
    int charsSavedSplitPunctuation = 0;

    static const CaseOutcome abstained;
    // The split-punctuation saving defaults to charsSaved.
    static CaseOutcome make(bool shown, int charsSaved, int taps, int acceptedChars, int suggestionChars, bool harmful,
                            bool firstChunkMatch, std::optional<int> charsSavedSplitPunctuation = std::nullopt);

    friend bool operator==(const CaseOutcome&, const CaseOutcome&) = default;
};
inline const CaseOutcome CaseOutcome::abstained{};

struct ScoredCase {
    std::string id;
    std::string documentID;
    std::string domain;
    CaretType caretType = CaretType::wordStart;
    Difficulty difficulty = Difficulty::open;
    bool expectNone = false;
    CaseOutcome outcome;
    double promptMS = 0;
    double generateMS = 0;
    bool errored = false;
    std::optional<double> confidence;
    std::optional<double> margin;

    // The case's identity and labels with its outcome; timings, the error flag
    // and the generation signals are left for the caller that has them.
    static ScoredCase of(const EvalCase& evalCase, const CaseOutcome& outcome);

    friend bool operator==(const ScoredCase&, const ScoredCase&) = default;
};

struct Percentiles {
    double p50 = 0;
    double p95 = 0;

    static const Percentiles zero;
    // Nearest rank, no interpolation.
    static Percentiles of(std::vector<double> values);

    friend bool operator==(const Percentiles&, const Percentiles&) = default;
};
inline const Percentiles Percentiles::zero{};

struct Aggregate {
    int n = 0;
    int shown = 0;
    int negatives = 0;
    double coverage = 0;
    double charsSavedPerCase = 0;
    double charsSavedPerShown = 0;
    int charsSavedTotal = 0;
    double distractionRate = 0;
    double precision = 0;
    double firstChunkMatchRate = 0;
    double falseFireRate = 0;
    double meanSuggestionChars = 0;
    double netValueLambda2 = 0;
    double netValue = 0;
    double wastedCharsPerShown = 0;
    double charsSavedPerCaseSplitPunctuation = 0;
    int generationErrors = 0;
    Percentiles promptLatencyMs;
    Percentiles generateLatencyMs;

    static const Aggregate empty;

    friend bool operator==(const Aggregate&, const Aggregate&) = default;
};
inline const Aggregate Aggregate::empty{};

struct ChunkWalk {
    int chars = 0;
    int taps = 0;
    friend bool operator==(const ChunkWalk&, const ChunkWalk&) = default;
};

ChunkWalk chunkedAccept(std::string_view suggestion, std::string_view gold, bool includeTrailingPunctuation);
bool firstChunkMatches(std::string_view suggestion, std::string_view gold);
int commonPrefixChars(std::string_view a, std::string_view b);

CaseOutcome score(std::string_view suggestion, std::string_view gold, AcceptMode mode);
// The best over the case's gold and alternates; any suggestion on a case that
// expects silence is harmful.
CaseOutcome score(std::string_view suggestion, const EvalCase& evalCase, AcceptMode mode);

Aggregate aggregate(const std::vector<ScoredCase>& cases, const DistractionCost& cost);

}  // namespace murvel::Scoring
