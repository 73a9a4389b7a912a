#pragma once

#include <string>

namespace murvel::GateEvaluator {

// One verdict of the release gate or of the floors.
struct Finding {
    std::string strategy;  // "-" for checks of the whole run
    std::string metric;
    std::string detail;
    bool passed = false;

    friend bool operator==(const Finding&, const Finding&) = default;
};

}  // namespace murvel::GateEvaluator
