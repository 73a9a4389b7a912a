#pragma once

#include "EvalKit/EvalCase.hpp"
#include "EvalKit/RunArtifact.hpp"
#include "EvalKit/Scoring.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

namespace ArtifactCompare {
struct Result;
}
namespace CostSensitivity {
struct Crossover;
}

// The plain-text reports of the evaluation command line. Every report is its
// lines joined by single line feeds with none after the last; widths and cuts
// count user-perceived characters; numbers carry a point whatever the locale.
// Pure functions: they read values and keep nothing.
namespace ReportRenderer {

// The fixed-width column: shorter texts get spaces up to the width, any other
// text is cut to width - 1 characters and one space.
std::string pad(std::string_view text, std::size_t width);
// A count column: as pad, except that a number as wide as the column or wider
// is printed whole with one space after it, so the row widens instead of a
// count being misread.
std::string padCount(long long count, std::size_t width);
// Line feeds shown as "⏎", cut to 60 characters and "…".
std::string preview(std::string_view text);

// The group table and the paired-comparison block, shared by several reports.
std::string header();
std::string marked(std::string_view label, const Scoring::Aggregate& aggregate);
std::string trailer(const Scoring::Aggregate& aggregate);
std::string row(std::string_view label, const Scoring::Aggregate& aggregate);
std::string divider();
std::string comparisonBlock(const RunArtifact& artifact);
std::optional<std::string> unanimouslyMissed(const RunArtifact& artifact);

// The report after a corpus run; domains are shown in the given order only.
std::string scoreboard(const RunArtifact& artifact, const std::vector<std::string>& domainOrder);

// The break-even price of each strategy and where strategies swap places.
std::string sensitivityBlock(const RunArtifact& run, int resamples);
std::string lambdaText(double x);
std::string crossingSentence(const CostSensitivity::Crossover& crossover);

// One strategy (the named one when the run has it, else the first).
std::string triage(const RunArtifact& run, const std::optional<std::string>& strategy, int worstCount);
std::string contamination(const RunArtifact& run, const std::vector<EvalDocument>& documents,
                          const std::optional<std::string>& strategy);
std::string boundary(const RunArtifact& run, const std::vector<EvalCase>& cases,
                     const std::optional<std::string>& strategy);

// The report of two strategies of two recorded runs.
std::string crossArtifact(const ArtifactCompare::Result& result);

// The strategy a one-strategy report is about: the named one, else the first;
// none when the run has no strategies.
const StrategyResult* chosenStrategy(const RunArtifact& run, const std::optional<std::string>& name);
inline constexpr std::string_view noStrategies = "No strategies in this run.";

}  // namespace ReportRenderer
}  // namespace murvel
