#pragma once

#include "EvalKit/RunArtifact.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// How much each verdict depends on the assumed price of distraction: a
// strategy's mean net value is a straight line in that price.
namespace murvel::CostSensitivity {

inline constexpr std::array<int, 3> saturationSweep{20, 40, 80};

struct BreakEven {
    enum class Kind { at, alwaysBetter, neverBetter };
    Kind kind = Kind::neverBetter;
    double value = 0;  // the price, for `at`

    static BreakEven at(double lambda) { return {Kind::at, lambda}; }
    static BreakEven alwaysBetter() { return {Kind::alwaysBetter, 0}; }
    static BreakEven neverBetter() { return {Kind::neverBetter, 0}; }
    // The price; infinity when always better, 0 when never.
    double lambda() const;

    friend bool operator==(const BreakEven&, const BreakEven&) = default;
};

struct Line {
    double saved = 0;
    double distraction = 0;
    int saturationChars = 40;
    int n = 0;

    double netValue(double lambda) const { return saved - lambda * distraction; }
    BreakEven breakEven() const;

    friend bool operator==(const Line&, const Line&) = default;
};

struct Crossover {
    std::string a;
    std::string b;
    std::optional<double> lambda;  // none for parallel lines
    std::optional<std::string> winnerBelow;
    std::optional<std::string> winnerAbove;
    bool unreachable = false;

    friend bool operator==(const Crossover&, const Crossover&) = default;
};

struct Interval {
    double low = 0;
    double high = 0;
    friend bool operator==(const Interval&, const Interval&) = default;
};

struct Row {
    std::string name;
    Line line;
    BreakEven breakEven;
    std::optional<Interval> ci;
    std::vector<std::pair<int, BreakEven>> breakEvenBySaturation;
};

// Distraction at a price of 1: min(wasted / s, 1) for a shown case with at
// least one wasted character, else 0.
double unitDistraction(const RecordedCase& recorded, int saturationChars);

Line line(const std::vector<RecordedCase>& cases, int saturationChars);
Crossover crossover(const Line& a, const std::string& aName, const Line& b, const std::string& bName);
// Resamples whole documents; none with fewer than two documents or fewer than
// one resample.
std::optional<Interval> breakEvenCI(const std::vector<RecordedCase>& cases, int saturationChars, int resamples,
                                    std::uint64_t seed);
std::vector<Row> rows(const RunArtifact& run, int resamples, std::uint64_t seed);
std::vector<Crossover> crossovers(const RunArtifact& run);

// The gate's cost when the run records one, else the standard cost.
Scoring::DistractionCost runCost(const RunArtifact& run);

}  // namespace murvel::CostSensitivity
