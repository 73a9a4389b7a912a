#pragma once

#include "EvalKit/EvalCase.hpp"
#include "EvalKit/EvalStrategy.hpp"
#include "EvalKit/RunArtifact.hpp"
#include "EvalKit/StrategySummary.hpp"
#include "MurvelCore/GenerationContract.hpp"

#include <functional>
#include <string>
#include <vector>

// Runs every strategy over every case against one generator, through the
// same prompt builders, gates, cleaning and predictors as the live path.
// Nothing inside one case ends the run: a failure is recorded in that case.
namespace murvel::EvalRunner {

using Progress = std::function<void(const std::string& strategy, int done, int total)>;

// The gate settings every run records.
GateSpec recordedGate();

RunArtifact run(const std::vector<EvalCase>& cases, const std::vector<EvalStrategy>& strategies,
                TextGenerator& generator, const RunMeta& meta, const Options& options, const Progress& progress = {});

StrategyResult run(const EvalStrategy& strategy, const std::vector<EvalCase>& cases, TextGenerator& generator,
                   const Options& options, const Progress& progress = {});

}  // namespace murvel::EvalRunner
