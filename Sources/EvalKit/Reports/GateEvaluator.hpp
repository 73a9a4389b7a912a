#pragma once

#include "EvalKit/GateSpec.hpp"
#include "EvalKit/Reports/GateFinding.hpp"
#include "EvalKit/Reports/GateFloors.hpp"
#include "EvalKit/RunArtifact.hpp"
#include "EvalKit/StrategySummary.hpp"

#include <optional>
#include <string>
#include <vector>

namespace murvel {

// Whether a fresh run may stand in for a baseline run: paired differences of
// the headline and of characters saved, rate increases, latency, and the
// optional absolute floors.
namespace GateEvaluator {

struct Result {
    std::vector<Finding> findings;

    bool passed() const;
    std::vector<Finding> failures() const;
    // One line per finding, an empty line, then "gate: PASS" or "gate: FAIL (n breach[es])".
    std::string render() const;
    // What the command line exits with: 0 passed, 1 failed.
    int exitCode() const { return passed() ? 0 : 1; }

    friend bool operator==(const Result&, const Result&) = default;
};

// Used when neither the caller nor the baseline supplies gate settings.
GateSpec builtInSpec();

// The gate settings are the given ones, else the baseline's recorded gate, else the
// built-in one; the current run's own gate is never used.
Result evaluate(const RunArtifact& current, const RunArtifact& baseline, const std::optional<GateSpec>& spec,
                const std::optional<GateFloors>& floors, const EvalRunner::Options& options);

std::vector<Finding> evaluate(const StrategyResult& current, const StrategyResult& baseline, const GateSpec& spec,
                              const EvalRunner::Options& options);

}  // namespace GateEvaluator
}  // namespace murvel
