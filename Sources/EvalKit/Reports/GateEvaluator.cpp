/*
 * Judges a current run against a baseline run and renders the verdict as text. The evaluate for
 * whole runs picks the gate settings, stops with one failed finding when corpus, split or case ids
 * do not match, then pairs strategies by name and hands each pair to the evaluate for strategies.
 * Findings of the absolute floors come last. Every check ends as a Finding and a Result passes
 * when none of them failed, so a finding that only informs has to be pushed as passed.
 */
#include "EvalKit/Reports/GateEvaluator.hpp"

#include "EvalKit/Reports/GateFloors.hpp"
#include "EvalKit/Reports/ReportText.hpp"

#include <set>

namespace murvel::GateEvaluator {

using namespace reporttext;

namespace {

// Slack for rounding in differences of doubles. A rise from 0.7 to 0.8 computes as slightly more
// than 0.1 and would break a limit of 0.1 without it.
constexpr double tolerance = 1e-9;

// The rates and the limit are fractions and are multiplied by 100 for display; the change is in
// percentage points, not relative. From 0.10 to 0.125 with a limit of 0.02 reads "10.0% → 12.5%
// (+2.5pp, limit +2.0pp)".
std::string rateDetail(double baseline, double current, double limit) {
    return fixed(baseline * 100, 1) + "% \u2192 " + fixed(current * 100, 1) + "% (" +
           signedFixed((current - baseline) * 100, 1) + "pp, limit " + signedFixed(limit * 100, 1) + "pp)";
}

// Either spelling of the execution name counts. Any other text makes evaluate leave out the
// latency ceiling altogether.
bool isPredictorChain(const std::string& execution) {
    return execution == "predictor-chain" || execution == "predictorChain";
}

}  // namespace

// An empty list passes, which is why evaluate adds a failed finding when it could pair no
// strategy.
bool Result::passed() const {
    for (const Finding& f : findings) {
        if (!f.passed) return false;
    }
    return true;
}

std::vector<Finding> Result::failures() const {
    std::vector<Finding> out;
    for (const Finding& f : findings) {
        if (!f.passed) out.push_back(f);
    }
    return out;
}

std::string Result::render() const {
    std::vector<std::string> lines;
    for (const Finding& f : findings) {
        lines.push_back(std::string("  [") + (f.passed ? "PASS" : "FAIL") + "] " + f.strategy + " \u00B7 " + f.metric +
                        ": " + f.detail);
    }
    const std::size_t failed = failures().size();
    if (failed == 0) {
        // The line feed at the start of this text makes the blank line, because joined puts only
        // one between entries.
        lines.emplace_back("\ngate: PASS");
    } else {
        lines.push_back("\ngate: FAIL (" + std::to_string(failed) + " breach" + (failed == 1 ? "" : "es") + ")");
    }
    return joined(lines);
}

// Value-initialised, so a change to the defaults of GateSpec changes this gate too.
GateSpec builtInSpec() {
    return GateSpec{};
}

// Findings come in a fixed order: headline, characters saved, the two rates, the latency ceiling,
// then the latency note. A failed check does not stop the later ones, so one call reports every
// breach of the pair.
std::vector<Finding> evaluate(const StrategyResult& current, const StrategyResult& baseline, const GateSpec& spec,
                              const EvalRunner::Options& options) {
    std::vector<Finding> out;
    const std::string headline(Scoring::metricName(spec.headline));
    if (auto c = EvalRunner::compare(current, baseline, spec.headline, spec.distractionCost, options)) {
        // Both conditions must hold: the interval's lower bound lies strictly above its limit, and
        // the point estimate has not dropped too far. With a bound limit of -1 and a largest drop
        // of 0.5, a delta of -0.4 with a lower bound of -0.9 passes, while a delta of -0.6 fails
        // whatever its interval. The tolerance applies to the drop only; a bound equal to its
        // limit fails.
        const bool passed = c->ci95Low > spec.requireCiLowerBoundAbove && c->delta >= -spec.maxHeadlineDrop - tolerance;
        out.push_back({current.name, headline,
                       signedFixed(c->delta, 2) + " [" + signedFixed(c->ci95Low, 2) + ", " +
                           signedFixed(c->ci95High, 2) + "] vs baseline (bound must exceed " +
                           signedFixed(spec.requireCiLowerBoundAbove, 2) + ", drop at most " +
                           fixed(spec.maxHeadlineDrop, 2) + ") \u2014 " + c->verdict(),
                       passed});
    } else {
        // Without a comparison there is no evidence for the headline, so the finding fails instead
        // of being left out.
        out.push_back({current.name, headline, "no cases in common with the baseline", false});
    }
    // Skipped when the headline already is this metric, which would otherwise be judged twice
    // under two limits. The comparison uses the standard cost, not the one in the spec.
    if (spec.headline != Scoring::Metric::charsSaved) {
        if (auto c = EvalRunner::compare(current, baseline, Scoring::Metric::charsSaved,
                                         Scoring::DistractionCost::standard, options)) {
            out.push_back({current.name, "chars_saved",
                           signedFixed(c->delta, 2) + " [" + signedFixed(c->ci95Low, 2) + ", " +
                               signedFixed(c->ci95High, 2) + "] vs baseline (bound must exceed " +
                               signedFixed(spec.charsSavedCiLowerBoundAbove, 2) + ") \u2014 " + c->verdict(),
                           c->ci95Low > spec.charsSavedCiLowerBoundAbove});
        }
    }
    const Scoring::Aggregate& now = current.aggregate;
    const Scoring::Aggregate& before = baseline.aggregate;
    // The two rates are compared as plain differences of the aggregates, with no confidence
    // interval. Only a rise can fail; a fall gives a negative difference, which stays under a
    // limit of zero or more.
    out.push_back({current.name, "distraction_rate",
                   rateDetail(before.distractionRate, now.distractionRate, spec.maxDistractionIncrease),
                   now.distractionRate - before.distractionRate <= spec.maxDistractionIncrease + tolerance});
    out.push_back({current.name, "false_fire_rate",
                   rateDetail(before.falseFireRate, now.falseFireRate, spec.maxFalseFireIncrease),
                   now.falseFireRate - before.falseFireRate <= spec.maxFalseFireIncrease + tolerance});
    // An absolute ceiling on the current run; the baseline's latency plays no part in it.
    if (isPredictorChain(current.execution)) {
        out.push_back({current.name, "generate_p95_ms",
                       fixed(now.generateLatencyMs.p95, 0) + "ms wall clock (ceiling " +
                           fixed(spec.maxGenerateP95Milliseconds, 0) + "ms)",
                       now.generateLatencyMs.p95 <= spec.maxGenerateP95Milliseconds});
    }
    // The clock only labels the text. The finding below is always passed, so it shows the change
    // in latency without touching the verdict.
    const std::string clock = current.execution == "generator" ? "engine time" : "wall clock";
    out.push_back({current.name, "latency_vs_baseline",
                   fixed(before.generateLatencyMs.p95, 0) + "ms \u2192 " + fixed(now.generateLatencyMs.p95, 0) +
                       "ms (" + clock +
                       " \u2014 informational; latency is enforced by --typing-latency against a "
                       "cadence-derived budget)",
                   true});
    return out;
}

namespace {
// The union over all strategies, so a case that several strategies ran counts once.
std::set<std::string> caseIDs(const RunArtifact& run) {
    std::set<std::string> ids;
    for (const StrategyResult& s : run.strategies) {
        for (const RecordedCase& c : s.cases) ids.insert(c.id);
    }
    return ids;
}
}  // namespace

Result evaluate(const RunArtifact& current, const RunArtifact& baseline, const std::optional<GateSpec>& spec,
                const std::optional<GateFloors>& floors, const EvalRunner::Options& options) {
    const GateSpec chosen = spec ? *spec : baseline.gate ? *baseline.gate : builtInSpec();
    Result result;
    const std::string& was = baseline.run.corpus.sha256;
    const std::string& now = current.run.corpus.sha256;
    // Each mismatch returns at once, before any pairing and before the floors, so the result holds
    // that single failed finding.
    if (was != now) {
        result.findings.push_back({"-", "corpus",
                                   "corpus changed since the baseline was recorded (" + firstCharacters(was, 8) +
                                       "\u2026 \u2192 " + firstCharacters(now, 8) +
                                       "\u2026); re-record the baseline before gating",
                                   false});
        return result;
    }
    // A run of another split or over other cases measures something else: which way the
    // verdict goes would depend on which run is the baseline.
    if (baseline.run.corpus.split != current.run.corpus.split) {
        result.findings.push_back({"-", "split",
                                   "split differs from the baseline's (" + baseline.run.corpus.split + " \u2192 " +
                                       current.run.corpus.split +
                                       "); gate a run of the baseline's split or re-record the baseline",
                                   false});
        return result;
    }
    const std::set<std::string> casesBefore = caseIDs(baseline), casesNow = caseIDs(current);
    // An empty set on either side skips this check and leaves the matter to the pairing below.
    // Otherwise the sets must be equal: a, b, c against b, c, d gives "3 → 3, 2 in common" and
    // fails.
    if (!casesBefore.empty() && !casesNow.empty() && casesBefore != casesNow) {
        std::size_t common = 0;
        // count on a set is 0 or 1, so the sum is the size of the intersection.
        for (const std::string& id : casesNow) common += casesBefore.count(id);
        result.findings.push_back({"-", "cases",
                                   "cases differ from the baseline's (" + std::to_string(casesBefore.size()) +
                                       " \u2192 " + std::to_string(casesNow.size()) + ", " + std::to_string(common) +
                                       " in common); re-record the baseline before gating",
                                   false});
        return result;
    }
    int paired = 0;
    // The loop walks the baseline's strategies: one that has gone from the current run fails,
    // while one that is new in it gets no finding from this loop.
    for (const StrategyResult& before : baseline.strategies) {
        const StrategyResult* after = current.strategy(before.name);
        if (!after) {
            result.findings.push_back({before.name, "presence", "missing from this run", false});
            continue;
        }
        ++paired;
        // The returned vector lives until the loop ends, so its findings can be moved out.
        for (Finding& f : evaluate(*after, before, chosen, options)) result.findings.push_back(std::move(f));
    }
    // A gate that compared nothing must not read as a pass.
    if (paired == 0) {
        result.findings.push_back({"-", "baseline",
                                   baseline.strategies.empty()
                                       ? "the baseline has no strategies; nothing was compared"
                                       : "no strategy of the baseline is in this run; nothing was compared",
                                   false});
    }
    // Floors look at the current run alone, so they can fail it even when every comparison with
    // the baseline passed.
    if (floors) {
        for (Finding& f : floors->evaluate(current)) result.findings.push_back(std::move(f));
    }
    return result;
}

}  // namespace murvel::GateEvaluator
