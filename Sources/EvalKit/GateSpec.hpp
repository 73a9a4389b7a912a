#pragma once

#include "EvalKit/JsonReader.hpp"
#include "EvalKit/JsonWriter.hpp"
#include "EvalKit/Scoring.hpp"

namespace murvel {

// Release-gate thresholds as a run file carries them; made without arguments
// it holds the standard settings that every run records.
struct GateSpec {
    Scoring::Metric headline = Scoring::Metric::netValue;
    Scoring::AcceptMode acceptMode = Scoring::AcceptMode::chunked;
    double requireCiLowerBoundAbove = -0.3;
    double maxHeadlineDrop = 0.1;
    double charsSavedCiLowerBoundAbove = -1.0;
    double maxDistractionIncrease = 0.03;
    double maxFalseFireIncrease = 0;
    double maxGenerateP95Milliseconds = 2500;
    Scoring::DistractionCost distractionCost = Scoring::DistractionCost::standard;

    // Lenient on missing keys (older files), strict on values of the wrong kind;
    // an unreadable headline falls back to net_value_lambda2.
    static GateSpec read(const JsonReader& object);
    // Always all nine keys.
    JsonValue json() const;

    friend bool operator==(const GateSpec&, const GateSpec&) = default;
};

}  // namespace murvel
