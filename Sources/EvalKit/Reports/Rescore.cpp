/*
 * Scores the recorded suggestions of a run again against the given cases, without generating
 * anything. rescore finds each recorded case by id, scores it, stores the outcome through apply,
 * and rebuilds the strategy's summary; the paired comparisons follow once all strategies are done.
 * The artifact changes in place, and the returned summaries hold the mean characters saved before
 * and after.
 */
#include "EvalKit/FailureTriage.hpp"
#include "EvalKit/RunArtifact.hpp"
#include "EvalKit/StrategySummary.hpp"

#include <unordered_map>

namespace murvel {

// Overwrites only the scoring fields. The failure label depends on the raw text as well, so
// rescore sets it separately.
void RecordedCase::apply(const Scoring::CaseOutcome& o) {
    shown = o.shown;
    charsSaved = o.charsSaved;
    taps = o.taps;
    acceptedChars = o.acceptedChars;
    suggestionChars = o.suggestionChars;
    harmful = o.harmful;
    firstChunkMatch = o.firstChunkMatch;
    charsSavedSplitPunctuation = o.charsSavedSplitPunctuation;
}

std::vector<RunArtifact::RescoreSummary> RunArtifact::rescore(const std::vector<EvalCase>& current,
                                                              const EvalRunner::Options& options) {
    std::unordered_map<std::string, const EvalCase*> index;
    // For a repeated id the first case wins. The index points into current and copies nothing.
    for (const EvalCase& c : current) index.try_emplace(c.id, &c);
    const Scoring::DistractionCost cost = gate ? gate->distractionCost : Scoring::DistractionCost::standard;
    std::vector<RescoreSummary> summaries;
    for (StrategyResult& s : strategies) {
        std::vector<RecordedCase> cases;
        std::vector<Scoring::ScoredCase> scored;
        cases.reserve(s.cases.size());
        scored.reserve(s.cases.size());
        double before = 0;
        double after = 0;
        int unmatched = 0;
        for (const RecordedCase& recorded : s.cases) {
            before += recorded.charsSaved;
            RecordedCase next = recorded;
            if (const auto it = index.find(recorded.id); it != index.end()) {
                const Scoring::CaseOutcome fresh = Scoring::score(recorded.suggestion, *it->second, s.acceptMode);
                next.apply(fresh);
                next.failure = FailureTriage::classify(recorded.raw, recorded.suggestion, *it->second, fresh);
                after += fresh.charsSaved;
            } else {
                // An unmatched case keeps its recorded score and counts in both means. With 10 and
                // 20 saved, the first rescored to 14 and the second unmatched, the mean goes from
                // 15 to 17.
                ++unmatched;
                after += recorded.charsSaved;
            }
            scored.push_back(EvalRunner::scoredCase(next));
            cases.push_back(std::move(next));
        }
        const double n = static_cast<double>(cases.size());
        summaries.push_back({s.name, static_cast<int>(cases.size()), unmatched, cases.empty() ? 0 : before / n,
                             cases.empty() ? 0 : after / n});
        s.cases = std::move(cases);
        EvalRunner::summarize(s, scored, cost);
    }
    // Must come after the loop, since it compares strategies with each other and needs all of them
    // rescored.
    comparisons = EvalRunner::comparisons(strategies, options);
    return summaries;
}

}  // namespace murvel
