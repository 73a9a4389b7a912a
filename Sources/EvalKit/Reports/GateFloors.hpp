#pragma once

#include "EvalKit/Reports/GateFinding.hpp"
#include "EvalKit/RunArtifact.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

// Absolute limits for one strategy on one corpus, written by hand, so that a
// slow slide over many releases cannot pass every relative gate.
struct GateFloors {
    std::string strategy;
    std::string corpusSha256;
    std::optional<double> minNetValue;
    std::optional<double> minCharsSavedPerCase;
    std::optional<double> maxFalseFireRate;
    std::optional<double> maxDistractionRate;
    std::optional<std::string> note;  // for people; never read

    // Keys in snake_case or camelCase; unknown keys ignored; a missing or null
    // limit is not tested. Errors (EvalFileError) name the file and the field.
    static GateFloors load(const std::string& path);
    static GateFloors decode(std::string_view bytes, const std::string& label);

    std::vector<GateEvaluator::Finding> evaluate(const RunArtifact& run) const;

    friend bool operator==(const GateFloors&, const GateFloors&) = default;
};

}  // namespace murvel
