#pragma once

#include "EvalKit/EvalStrategy.hpp"

#include <optional>
#include <string>
#include <vector>

// The named strategies an evaluation run can select, in catalogue order, and
// the families that vary one setting over a grid.
namespace murvel::StrategyCatalog {

// "-0.25", "0.10": two decimals, a point whatever the locale.
std::string twoDecimals(double value);

std::vector<EvalStrategy> sweep(const GenerationConfig& config);
std::vector<EvalStrategy> contextSweep(const GenerationConfig& config);
// The assembled and raw layouts with leading line breaks trimmed.
std::vector<EvalStrategy> leadingNewlineVariants(const GenerationConfig& config);

// The families on a base strategy (the Gemma 4 base model's assembled
// prompt in the catalogue): members keep the base's request and model.
std::vector<EvalStrategy> cappedSweep(const EvalStrategy& base);    // g4-capped/…, g4-capped12+lp/…
std::vector<EvalStrategy> flowSweep(const EvalStrategy& base);      // flow/…
std::vector<EvalStrategy> adaptiveSweep(const EvalStrategy& base);  // adapt/…
std::vector<EvalStrategy> caretSweep(const EvalStrategy& base, const CompletionPrompt::CleanPolicy& cleanPolicy);

// Every strategy, in catalogue order. runModel is the model the run uses; the
// as-shipped strategies build their setup for it.
std::vector<EvalStrategy> all(const std::optional<ModelChoice>& runModel = std::nullopt);
// The members of all() that send one and the same raw request to the run's
// model and differ only in gating and cleaning, so one recording answers them.
std::vector<EvalStrategy> replayable();

}  // namespace murvel::StrategyCatalog
