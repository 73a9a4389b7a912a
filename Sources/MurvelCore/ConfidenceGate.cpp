/*
 * Turns a policy into a verdict in two stages: one evaluate overload judges the text before the
 * caret, the other compares the output's confidence signals with the policy's thresholds. Both run
 * their checks in a fixed order and return at the first that decides, so the reason reported is
 * the earliest one. The preset policies and the sweep grids are function-local statics, built on
 * first use and handed out by reference.
 */
#include "MurvelCore/ConfidenceGate.hpp"

#include <cmath>

#include "MurvelCore/FunctionWords.hpp"
#include "MurvelCore/TypoHeuristic.hpp"
#include "MurvelCore/UnpredictableToken.hpp"

namespace murvel::ConfidenceGate {
namespace {

using Abstention = Suggestion::Abstention;

// NaN compares false with everything, so without the explicit test it would pass the gate. A value
// equal to the threshold passes: -1.0 against -1.0 is not below.
bool below(float value, double threshold) {
    double widened = static_cast<double>(value);
    return std::isnan(widened) || widened < threshold;
}

}  // namespace

bool Policy::gatesOnGeneratedOutput() const {
    return minAverageLogprob.has_value() || minMargin.has_value() || minLeadingMargin.has_value();
}

// Logprobs come first because evaluate tests them first. A policy without thresholds also gets
// "token margins", so the answer means something only when gatesOnGeneratedOutput() is true.
std::string_view Policy::missingSignalName() const {
    return minAverageLogprob ? "token logprobs" : "token margins";
}

const Policy& Policy::off() {
    static const Policy policy{};
    return policy;
}

const Policy& Policy::shipped() {
    static const Policy policy = [] {
        Policy p;
        p.minAverageLogprob = -1.0;
        p.suppressAfterFunctionWord = true;
        return p;
    }();
    return policy;
}

// No threshold is set here, so the post-generation overload allows every output under this policy.
const Policy& Policy::shippedBase() {
    static const Policy policy = [] {
        Policy p;
        p.suppressInsideIdentifier = true;
        return p;
    }();
    return policy;
}

const std::vector<double>& logprobSweep() {
    static const std::vector<double> values = [] {
        std::vector<double> out;
        // Twelve values from -0.25 down to -3.0; multiples of a quarter are exact in binary, so no
        // rounding creeps in.
        for (int step = 0; step < 12; ++step) out.push_back(-0.25 + step * -0.25);
        return out;
    }();
    return values;
}

const std::vector<double>& marginSweep() {
    static const std::vector<double> values = {0.02, 0.05, 0.1, 0.25, 0.5};
    return values;
}

const std::vector<double>& leadingMarginSweep() {
    static const std::vector<double> values = {0.05, 0.1, 0.25, 0.5, 0.75, 1.0, 1.5};
    return values;
}

Verdict evaluate(const TextContext& context, const Policy& policy) {
    std::string_view text = context.textBeforeCursor;
    if (policy.suppressOnSuspectedTypo && TypoHeuristic::looksMisspelledBeforeCursor(text))
        return Verdict::abstain(Abstention::suspectedTypo);
    if (policy.suppressAfterFunctionWord && FunctionWords::caretFollows(text))
        return Verdict::abstain(Abstention::unconstrainedPosition);
    if (policy.suppressInsideIdentifier && UnpredictableToken::caretIsInside(text))
        return Verdict::abstain(Abstention::unpredictableToken);
    if (policy.suppressedCaretTypes.empty()) return Verdict::allow();
    if (policy.suppressedCaretTypes.contains(CaretTypes::classify(text)))
        return Verdict::abstain(Abstention::lowValuePosition);
    return Verdict::allow();
}

Verdict evaluate(const GenerationOutput& output, const Policy& policy) {
    if (policy.minAverageLogprob) {
        auto average = output.averageLogprob();
        // A missing signal ends the evaluation here, even if a later margin check could have
        // vetoed.
        if (!average) return Verdict::unevaluable();
        if (below(*average, *policy.minAverageLogprob)) return Verdict::abstain(Abstention::lowConfidence);
    }
    if (policy.minMargin) {
        auto smallest = output.minMargin();
        if (!smallest) return Verdict::unevaluable();
        if (below(*smallest, *policy.minMargin)) return Verdict::abstain(Abstention::lowMargin);
    }
    if (!policy.minLeadingMargin) return Verdict::allow();
    auto leading = output.leadingMargin(leadingTokenCount);
    if (!leading) return Verdict::unevaluable();
    if (below(*leading, *policy.minLeadingMargin)) return Verdict::abstain(Abstention::lowMargin);
    return Verdict::allow();
}

}  // namespace murvel::ConfidenceGate
