#pragma once

// The head-to-head report of the own run against the scored Brindlet
// snapshot. It prints counts, group names, settings and figures, never the
// text of a scenario, a suggestion or an instruction. Pure: it reads no file
// and never throws.

#include "EvalKit/Competitive/CompetitiveAudit.hpp"
#include "EvalKit/Competitive/CompetitiveBlindReview.hpp"
#include "EvalKit/Competitive/CompetitiveCorpus.hpp"
#include "EvalKit/Competitive/CompetitiveProfile.hpp"
#include "EvalKit/Competitive/CompetitiveSnapshot.hpp"
#include "EvalKit/RunArtifact.hpp"
#include "EvalKit/StrategySummary.hpp"

#include <optional>
#include <string>
#include <vector>

namespace murvel::CompetitiveReportRenderer {

inline constexpr std::string_view unavailable = "Competitive report unavailable: required strategy is missing.";

std::string render(const CompetitiveCorpus& corpus, const RunArtifact& current, const std::string& currentStrategyName,
                   const CompetitiveSnapshot& snapshot, const CompetitiveAudit& audit,
                   const CompetitiveMurvelProfile& profile, const RunArtifact& competitor,
                   const std::optional<CompetitiveBlindReview>& review, const EvalRunner::Options& options);

// The sections on their own: the saved characters each product loses when a
// context source is withheld, and the blind-preference tally.
std::vector<std::string> ablationGaps(const CompetitiveCorpus& corpus, const StrategyResult& murvel,
                                      const StrategyResult& brindlet);
std::vector<std::string> blindReview(const std::optional<CompetitiveBlindReview>& review,
                                     const CompetitiveCorpus& corpus, const StrategyResult& murvel,
                                     const StrategyResult& brindlet);

// The competitor's latency rule: the element at ceil(p × (n − 1)), clamped;
// 0 for an empty list. The values must be sorted ascending.
double percentile(const std::vector<double>& sorted, double p);

}  // namespace murvel::CompetitiveReportRenderer
