/*
 * Works out how far the comparison of strategies depends on the price put on distraction. line
 * reduces a strategy to mean characters saved and mean distraction, which makes net value a
 * straight line in lambda; breakEven then finds where it reaches zero, and crossover where two
 * such lines meet. breakEvenCI resamples whole documents to put an interval around the break-even
 * point. rows and crossovers apply this to the strategies of a run, and sensitivityBlock prints
 * both, with a fixed seed so that the intervals are repeatable.
 */
#include "EvalKit/Reports/CostSensitivity.hpp"

#include "EvalKit/Reports/ReportRenderer.hpp"
#include "EvalKit/Reports/ReportText.hpp"
#include "EvalKit/SplitMix64.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace murvel {
namespace CostSensitivity {

// Turns the kinds into one number for printing: infinity when no penalty makes the strategy lose,
// 0 when none is small enough for it to win.
double BreakEven::lambda() const {
    switch (kind) {
        case Kind::at:
            return value;
        case Kind::alwaysBetter:
            return std::numeric_limits<double>::infinity();
        case Kind::neverBetter:
            return 0;
    }
    return 0;
}

// Solves saved - lambda x distraction = 0, so saved 3 and distraction 0.5 give 6. saved is tested
// first, which makes a strategy that neither saves nor distracts neverBetter rather than
// alwaysBetter.
BreakEven Line::breakEven() const {
    if (!(saved > 0)) return BreakEven::neverBetter();
    if (!(distraction > 0)) return BreakEven::alwaysBetter();
    return BreakEven::at(saved / distraction);
}

// Distraction of one case from 0 to 1, before lambda is applied. It grows with the characters
// shown but not accepted and stops at 1 once s are wasted: with s 30, 20 suggested and 5 accepted
// give 15 / 30 = 0.5, and 45 wasted give 1. An s below 1 gives 0 instead of a division by zero.
double unitDistraction(const RecordedCase& c, int s) {
    if (!c.shown) return 0;
    const int wasted = c.suggestionChars - c.acceptedChars;
    if (wasted < 1 || s < 1) return 0;
    return std::min(static_cast<double>(wasted) / static_cast<double>(s), 1.0);
}

Line line(const std::vector<RecordedCase>& cases, int s) {
    Line out;
    out.saturationChars = s;
    if (cases.empty()) return out;
    double saved = 0;
    double distraction = 0;
    for (const RecordedCase& c : cases) {
        saved += static_cast<double>(c.charsSaved);
        distraction += unitDistraction(c, s);
    }
    // Both means divide by all cases, so cases without a shown suggestion pull distraction down.
    const double n = static_cast<double>(cases.size());
    out.saved = saved / n;
    out.distraction = distraction / n;
    out.n = static_cast<int>(cases.size());
    return out;
}

// The gap between the lines is ds - lambda x dd and changes sign at ds / dd. Say a saves 4 at
// distraction 1 and b saves 3 at 0.5: star is 1 / 0.5 = 2, the gap is 0.5 at lambda 1 and -0.5 at
// 3, so a wins below and b above.
Crossover crossover(const Line& a, const std::string& aName, const Line& b, const std::string& bName) {
    Crossover out;
    out.a = aName;
    out.b = bName;
    const double ds = a.saved - b.saved;
    const double dd = a.distraction - b.distraction;
    const auto gap = [&](double x) { return (a.saved - a.distraction * x) - (b.saved - b.distraction * x); };
    const auto winner = [&](double g) -> std::optional<std::string> {
        if (g > 0) return aName;
        if (g < 0) return bName;
        return std::nullopt;
    };
    // Slopes this close count as parallel, since rounding error would dominate the quotient.
    if (std::fabs(dd) > 1e-12) {
        const double star = ds / dd;
        // One point on each side is enough, because the gap keeps its sign on either side of star.
        // The lower point stops at 0, so for a negative star both points lie above it and name the
        // same winner.
        const double below = star - 1 >= 0 ? star - 1 : 0;
        out.winnerBelow = winner(gap(below));
        out.winnerAbove = winner(gap(star + 1));
        out.lambda = star;
        out.unreachable = star < 0;
        return out;
    }
    std::optional<std::string> parallel;
    // Parallel lines keep their order at any lambda, so saved alone decides. lambda stays unset,
    // which is how crossingSentence recognises this case.
    if (!(std::fabs(ds) < 1e-12)) parallel = ds > 0 ? aName : bName;
    out.winnerBelow = parallel;
    out.winnerAbove = parallel;
    return out;
}

// Bootstrap interval that draws documents rather than cases, because cases from one text tend to
// succeed or fail together. A single document gives nullopt: each resample would repeat it and the
// interval would have no width.
std::optional<Interval> breakEvenCI(const std::vector<RecordedCase>& cases, int s, int resamples, std::uint64_t seed) {
    // No resample means no replicate to read an interval from.
    if (cases.empty() || resamples < 1) return std::nullopt;
    std::unordered_map<std::string, std::size_t> clusterOf;
    // Sums per document suffice: the ratio of sums equals the ratio of means, as the number of
    // cases cancels out.
    std::vector<double> savedSum;
    std::vector<double> distractionSum;
    for (const RecordedCase& c : cases) {
        const auto [it, added] = clusterOf.try_emplace(c.documentId, savedSum.size());
        if (added) {
            savedSum.push_back(0);
            distractionSum.push_back(0);
        }
        savedSum[it->second] += static_cast<double>(c.charsSaved);
        distractionSum[it->second] += unitDistraction(c, s);
    }
    const std::size_t k = savedSum.size();
    if (k < 2) return std::nullopt;
    SplitMix64 generator(seed);
    std::vector<double> replicates;
    replicates.reserve(static_cast<std::size_t>(resamples));
    for (int r = 0; r < resamples; ++r) {
        double saved = 0;
        double distraction = 0;
        for (std::size_t i = 0; i < k; ++i) {
            // Drawn with replacement, so a document may occur several times in a replicate or not
            // at all.
            const auto drawn = static_cast<std::size_t>(generator.next(k));
            saved += savedSum[drawn];
            distraction += distractionSum[drawn];
        }
        // Follows Line::breakEven, with infinity for savings without distraction and 0 for no
        // savings, so 0 / 0 cannot put a NaN into the sort.
        if (distraction > 0) {
            replicates.push_back(std::max(saved, 0.0) / distraction);
        } else if (saved > 0) {
            replicates.push_back(std::numeric_limits<double>::infinity());
        } else {
            replicates.push_back(0);
        }
    }
    std::sort(replicates.begin(), replicates.end());
    const auto rank = [&](double p) {
        // Nearest rank, counted from 1: 1000 resamples give the 25th and 975th sorted values, 10
        // give the lowest and the highest.
        auto r = static_cast<long long>(std::ceil(p * static_cast<double>(resamples)));
        r = std::clamp<long long>(r, 1, resamples);
        return replicates[static_cast<std::size_t>(r - 1)];
    };
    return Interval{rank(0.025), rank(0.975)};
}

// The cost recorded with the run's gate takes priority over the standard one. Both the saturation
// and the printed price come from here.
Scoring::DistractionCost runCost(const RunArtifact& run) {
    return run.gate ? run.gate->distractionCost : Scoring::DistractionCost::standard;
}

std::vector<Row> rows(const RunArtifact& run, int resamples, std::uint64_t seed) {
    std::vector<Row> out;
    const int s = runCost(run).saturationChars;
    for (const StrategyResult& strategy : run.strategies) {
        Row row;
        row.name = strategy.name;
        row.line = line(strategy.cases, s);
        row.breakEven = row.line.breakEven();
        // Each strategy starts from the same seed, so strategies that cover the same documents in
        // the same order are resampled with the same draws.
        row.ci = breakEvenCI(strategy.cases, s, resamples, seed);
        // The sweep recomputes the point estimate for other saturation values; the interval above
        // holds for the run's own s alone.
        for (const int t : saturationSweep)
            row.breakEvenBySaturation.emplace_back(t, line(strategy.cases, t).breakEven());
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<Crossover> crossovers(const RunArtifact& run) {
    std::vector<Crossover> out;
    if (run.strategies.size() < 2) return out;
    const int s = runCost(run).saturationChars;
    const StrategyResult& reference = run.strategies.front();
    const Line referenceLine = line(reference.cases, s);
    for (std::size_t i = 1; i < run.strategies.size(); ++i) {
        const StrategyResult& other = run.strategies[i];
        // The first strategy is passed as b throughout, so a positive gap means the other one is
        // ahead.
        out.push_back(crossover(line(other.cases, s), other.name, referenceLine, reference.name));
    }
    return out;
}

}  // namespace CostSensitivity

namespace ReportRenderer {

using namespace reporttext;

std::string lambdaText(double x) {
    // Infinity is tested first because it would also pass the test for 100 and more.
    if (std::isinf(x)) return "\u221E";
    if (x <= 0) return "none";
    if (x >= 100) return fixed(x, 0);
    return fixed(x, 2);
}

std::string crossingSentence(const CostSensitivity::Crossover& c) {
    if (!c.lambda) {
        if (c.winnerBelow)
            return *c.winnerBelow + " is ahead at every \u03BB (same distraction, so the lines never meet)";
        return c.a + " and " + c.b + " are identical at every \u03BB";
    }
    if (!c.unreachable) {
        return c.winnerBelow.value_or("neither") + " ahead for \u03BB < " + fixed(*c.lambda, 2) + ", then " +
               c.winnerAbove.value_or("neither");
    }
    // A negative crossing means one strategy saves more and distracts less. A ds of 1 and a dd of
    // -0.5 meet at -2, and the winner above that point holds for the whole range from 0.
    if (c.winnerAbove) {
        return *c.winnerAbove +
               " is ahead at every \u03BB \u2265 0 \u2014 dominates on both axes (lines meet at \u03BB=" +
               fixed(*c.lambda, 2) + ")";
    }
    return c.a + " and " + c.b + " never separate for \u03BB \u2265 0";
}

// With resamples below 1 the table still appears, but its interval column shows a dash.
std::string sensitivityBlock(const RunArtifact& run, int resamples) {
    const std::vector<CostSensitivity::Row> rows = CostSensitivity::rows(run, resamples, 42);
    if (rows.empty()) return {};
    const std::string price = fixed(CostSensitivity::runCost(run).lambda, 2);
    std::vector<std::string> lines;
    lines.push_back(
        "Cost sensitivity \u2014 netValue(\u03BB) = saved \u2212 \u03BB\u00B7distraction is a straight line, so no\n"
        "  verdict here depends on having picked \u03BB=" +
        price +
        " correctly. \u03BB* is where a strategy stops\n"
        "  beating silence: read it as \u201Csurvives a distraction penalty this harsh\u201D, and \u03BB* > " +
        price +
        "\n"
        "  means it is worth shipping at the cost we assume. Read \u03BB* *beside* `saved`, never\n"
        "  alone \u2014 near-total silence drives the ratio to \u221E while saving nothing. What counts is\n"
        "  being ahead on both, i.e. sitting on the (saved, distraction) frontier.");
    std::string head =
        "  " + pad("strategy", 22) + pad("saved", 8) + pad("distract", 10) + pad("\u03BB*", 8) + pad("95% CI", 18);
    for (const int t : CostSensitivity::saturationSweep) head += pad("K=" + std::to_string(t), 8);
    lines.push_back(head);
    lines.push_back("  " + std::string(90, '-'));
    for (const CostSensitivity::Row& r : rows) {
        const std::string interval =
            r.ci ? "[" + lambdaText(r.ci->low) + ", " + lambdaText(r.ci->high) + "]" : std::string("\u2014");
        std::string line = "  " + pad(r.name, 22) + pad(fixed(r.line.saved, 2), 8) +
                           pad(fixed(r.line.distraction, 2), 10) + pad(lambdaText(r.breakEven.lambda()), 8) +
                           pad(interval, 18);
        // Same order as the K= headings, as both follow saturationSweep.
        for (const auto& [t, breakEven] : r.breakEvenBySaturation) line += pad(lambdaText(breakEven.lambda()), 8);
        lines.push_back(line);
    }
    const std::vector<CostSensitivity::Crossover> crossings = CostSensitivity::crossovers(run);
    if (!crossings.empty()) {
        lines.emplace_back();
        // crossings is filled only when the run has two or more strategies, so front() exists
        // here.
        lines.push_back("  Where each strategy swaps places with " + run.strategies.front().name + ":");
        for (const CostSensitivity::Crossover& c : crossings) lines.push_back("    " + crossingSentence(c));
    }
    return joined(lines);
}

}  // namespace ReportRenderer
}  // namespace murvel
