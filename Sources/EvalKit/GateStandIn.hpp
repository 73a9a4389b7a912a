#pragma once

// Private stand-in for the core model's confidence gate until it lands on
// main: the same policy fields and verdicts. The pre-generation half here
// knows only the function-word and caret-type vetoes.

#include "MurvelCore/CaretType.hpp"
#include "MurvelCore/GenerationContract.hpp"
#include "MurvelCore/TextContext.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace murvel::evalgate {

struct Policy {
    std::optional<double> minAverageLogprob;
    std::optional<double> minMargin;
    std::optional<double> minLeadingMargin;
    bool suppressOnSuspectedTypo = false;
    bool suppressAfterFunctionWord = false;
    bool suppressInsideIdentifier = false;
    std::set<CaretType> suppressedCaretTypes;

    static Policy off() { return {}; }
    static Policy shipped() {
        Policy p;
        p.minAverageLogprob = -1.0;
        p.suppressAfterFunctionWord = true;
        return p;
    }
    static Policy shippedBase() {
        Policy p;
        p.suppressInsideIdentifier = true;
        return p;
    }
    std::string missingSignalName() const { return minAverageLogprob ? "token logprobs" : "token margins"; }

    friend bool operator==(const Policy&, const Policy&) = default;
};

enum class Verdict { allow, abstain, unevaluable };

// The threshold grids the strategy sweeps go through, in order.
const std::vector<double>& logprobSweep();
const std::vector<double>& marginSweep();
const std::vector<double>& leadingMarginSweep();

Verdict evaluate(const TextContext& context, const Policy& policy);
Verdict evaluate(const GenerationOutput& output, const Policy& policy);

}  // namespace murvel::evalgate
