#pragma once

#include "EvalKit/RunArtifact.hpp"
#include "EvalKit/Scoring.hpp"
#include "MurvelBase/Error.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murvel::EvalRunner {

struct Options {
    bool resetCachePerCase = true;
    bool warmUp = true;
    int bootstrapResamples = 10000;
    std::uint64_t bootstrapSeed = 42;

    friend bool operator==(const Options&, const Options&) = default;
};

// Results of different strategies cannot be joined into one.
struct MergeError : Error {
    using Error::Error;
};

// Aggregates per key; a run is summarised under the standard distraction cost,
// a re-scored file under the cost its gate recorded.
std::map<std::string, Scoring::Aggregate> group(
    const std::vector<Scoring::ScoredCase>& cases, const std::function<std::string(const Scoring::ScoredCase&)>& key,
    const Scoring::DistractionCost& cost = Scoring::DistractionCost::standard);

// The recorded case as the aggregate reads it again; the confidence is the
// mean recorded log-probability, the margin is not kept.
Scoring::ScoredCase scoredCase(const RecordedCase& recorded);

// Fills aggregate, breakdowns and failure counts of a result from its cases.
void summarize(StrategyResult& result, const std::vector<Scoring::ScoredCase>& scored,
               const Scoring::DistractionCost& cost = Scoring::DistractionCost::standard);

// Joins batch results of one strategy, recomputing every summary from the
// joined cases; none for an empty list, MergeError for mixed names.
std::optional<StrategyResult> merge(const std::vector<StrategyResult>& results);

// The first result is the reference; every later one is compared with it on
// net value, net value at lambda 2, characters saved and the split-punctuation
// saving, in that order.
std::vector<PairedStats::Comparison> comparisons(const std::vector<StrategyResult>& results, const Options& options);

// Pairs challenger and reference by case id (the reference's first record of
// an id); none when no case pairs.
std::optional<PairedStats::Comparison> compare(const StrategyResult& challenger, const StrategyResult& reference,
                                               Scoring::Metric metric, const Scoring::DistractionCost& cost,
                                               const Options& options);

}  // namespace murvel::EvalRunner
