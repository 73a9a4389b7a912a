/*
 * Turns recorded cases into per-strategy summaries and compares strategies case by case. Recorded
 * cases are first converted to scored cases, which are then aggregated as a whole and by domain,
 * caret type and difficulty. Joining batches runs the same path again over the combined cases, so
 * summaries are not added up from partial ones. Comparison skips the aggregates and goes back to
 * the recorded cases, pairing them by id.
 */
#include "EvalKit/StrategySummary.hpp"

#include "EvalKit/FailureTriage.hpp"

#include <unordered_map>

namespace murvel::EvalRunner {

// Copies the cases into one list per key and aggregates each list separately. Only keys that occur
// get an entry, so an empty input gives an empty map, and the result is sorted by key.
std::map<std::string, Scoring::Aggregate> group(const std::vector<Scoring::ScoredCase>& cases,
                                                const std::function<std::string(const Scoring::ScoredCase&)>& key,
                                                const Scoring::DistractionCost& cost) {
    std::map<std::string, std::vector<Scoring::ScoredCase>> partitions;
    for (const Scoring::ScoredCase& c : cases) partitions[key(c)].push_back(c);
    std::map<std::string, Scoring::Aggregate> out;
    for (const auto& [name, members] : partitions) out.emplace(name, Scoring::aggregate(members, cost));
    return out;
}

Scoring::ScoredCase scoredCase(const RecordedCase& r) {
    Scoring::ScoredCase c;
    c.id = r.id;
    c.documentID = r.documentId;
    c.domain = r.domain;
    c.caretType = r.caretType;
    c.difficulty = r.difficulty;
    c.expectNone = r.expectNone;
    c.outcome = r.outcome();
    c.promptMS = r.promptMs;
    c.generateMS = r.generateMs;
    c.errored = r.error.has_value();
    c.confidence = r.averageLogprob();
    return c;
}

// The aggregates come from scored but the failure counts from result.cases, so result.cases must
// be filled first and both should describe the same cases.
void summarize(StrategyResult& result, const std::vector<Scoring::ScoredCase>& scored,
               const Scoring::DistractionCost& cost) {
    result.aggregate = Scoring::aggregate(scored, cost);
    result.byDomain = group(
        scored, [](const Scoring::ScoredCase& c) { return c.domain; }, cost);
    result.byCaretType = group(
        scored, [](const Scoring::ScoredCase& c) { return std::string(CaretTypes::rawValue(c.caretType)); }, cost);
    result.byDifficulty = group(
        scored, [](const Scoring::ScoredCase& c) { return std::string(difficultyName(c.difficulty)); }, cost);
    std::vector<std::optional<FailureTriage::Kind>> kinds;
    kinds.reserve(result.cases.size());
    for (const RecordedCase& c : result.cases) kinds.push_back(c.failure);
    // Clearing first keeps kinds from an earlier summary from surviving when they no longer occur.
    result.failures.clear();
    for (const auto& [kind, count] : FailureTriage::histogram(kinds)) {
        result.failures[std::string(FailureTriage::kindName(kind))] = count;
    }
}

std::optional<StrategyResult> merge(const std::vector<StrategyResult>& results) {
    if (results.empty()) return std::nullopt;
    const StrategyResult& first = results.front();
    // All names are checked before anything is joined. Only the name is compared; the prompt
    // builder, configuration, accept mode and execution are taken from the first batch.
    for (const StrategyResult& r : results) {
        if (r.name != first.name) {
            throw MergeError("Cannot merge the results of \u201c" + first.name + "\u201d and \u201c" + r.name +
                             "\u201d: only batches of one strategy can be joined.");
        }
    }
    StrategyResult merged;
    merged.name = first.name;
    merged.promptBuilder = first.promptBuilder;
    merged.config = first.config;
    merged.acceptMode = first.acceptMode;
    merged.execution = first.execution;
    // Cases keep batch order, and an id present in two batches stays in twice.
    for (const StrategyResult& r : results) merged.cases.insert(merged.cases.end(), r.cases.begin(), r.cases.end());
    std::vector<Scoring::ScoredCase> scored;
    scored.reserve(merged.cases.size());
    for (const RecordedCase& c : merged.cases) scored.push_back(scoredCase(c));
    summarize(merged, scored);
    return merged;
}

std::optional<PairedStats::Comparison> compare(const StrategyResult& challenger, const StrategyResult& reference,
                                               Scoring::Metric metric, const Scoring::DistractionCost& cost,
                                               const Options& options) {
    // Holds pointers into reference.cases, which stay valid because the reference is not changed
    // during the call.
    std::unordered_map<std::string, const RecordedCase*> index;
    for (const RecordedCase& c : reference.cases) index.try_emplace(c.id, &c);
    std::vector<double> a;
    std::vector<double> b;
    std::vector<std::string> clusters;
    // The three vectors grow together, so one position always means one pair. With challenger ids
    // 1, 2, 3 and reference ids 2, 3, 4, two pairs remain and the unmatched ids are skipped.
    for (const RecordedCase& c : challenger.cases) {
        const auto it = index.find(c.id);
        if (it == index.end()) continue;
        a.push_back(Scoring::value(metric, c, cost));
        b.push_back(Scoring::value(metric, *it->second, cost));
        clusters.push_back(c.documentId);
    }
    if (a.empty()) return std::nullopt;
    return PairedStats::compare(challenger.name, a, reference.name, b, clusters,
                                std::string(Scoring::metricName(metric)), options.bootstrapResamples,
                                options.bootstrapSeed);
}

std::vector<PairedStats::Comparison> comparisons(const std::vector<StrategyResult>& results, const Options& options) {
    std::vector<PairedStats::Comparison> out;
    if (results.size() < 2) return out;
    static constexpr Scoring::Metric order[] = {Scoring::Metric::netValue, Scoring::Metric::netValueLambda2,
                                                Scoring::Metric::charsSaved,
                                                Scoring::Metric::charsSavedSplitPunctuation};
    // Starts at 1 because index 0 is the reference. Three results give at most eight comparisons:
    // four metrics for the second result, then four for the third. A result that shares no case
    // with the reference adds none.
    for (std::size_t i = 1; i < results.size(); ++i) {
        for (const Scoring::Metric metric : order) {
            if (auto c = compare(results[i], results.front(), metric, Scoring::DistractionCost::standard, options)) {
                out.push_back(std::move(*c));
            }
        }
    }
    return out;
}

}  // namespace murvel::EvalRunner
