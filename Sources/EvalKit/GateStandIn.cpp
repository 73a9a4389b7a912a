/*
 * Decides whether a suggestion may be shown, in two independent halves. The context overload needs
 * just the text before the caret, so it can run before generation; the output overload compares
 * the generated tokens' confidence with the policy's thresholds. The sweep functions supply the
 * threshold grids, each built once and returned by reference.
 */
#include "EvalKit/GateStandIn.hpp"

#include "MurvelCore/FunctionWords.hpp"

namespace murvel::evalgate {

const std::vector<double>& logprobSweep() {
    static const std::vector<double> values = [] {
        std::vector<double> out;
        // Twelve steps from -0.25 down to -3.0; multiples of 0.25 are exact in a double, so no
        // rounding creeps in.
        for (int i = 0; i < 12; ++i) out.push_back(-0.25 + i * -0.25);
        return out;
    }();
    return values;
}

const std::vector<double>& marginSweep() {
    static const std::vector<double> values{0.02, 0.05, 0.1, 0.25, 0.5};
    return values;
}

const std::vector<double>& leadingMarginSweep() {
    static const std::vector<double> values{0.05, 0.1, 0.25, 0.5, 0.75, 1.0, 1.5};
    return values;
}

Verdict evaluate(const TextContext& context, const Policy& policy) {
    if (policy.suppressAfterFunctionWord && FunctionWords::caretFollows(context.textBeforeCursor)) {
        return Verdict::abstain;
    }
    if (policy.suppressedCaretTypes.count(CaretTypes::classify(context.textBeforeCursor))) return Verdict::abstain;
    return Verdict::allow;
}

Verdict evaluate(const GenerationOutput& output, const Policy& policy) {
    // Unset thresholds are skipped, and a value equal to its threshold passes. The first check
    // that cannot pass decides: an average of -1.2 against -1.0 abstains even if the margins are
    // missing.
    if (policy.minAverageLogprob) {
        const auto average = output.averageLogprob();
        if (!average) return Verdict::unevaluable;
        if (*average < *policy.minAverageLogprob) return Verdict::abstain;
    }
    if (policy.minMargin) {
        const auto margin = output.minMargin();
        if (!margin) return Verdict::unevaluable;
        if (*margin < *policy.minMargin) return Verdict::abstain;
    }
    if (policy.minLeadingMargin) {
        const auto margin = output.leadingMargin(3);
        if (!margin) return Verdict::unevaluable;
        if (*margin < *policy.minLeadingMargin) return Verdict::abstain;
    }
    return Verdict::allow;
}

}  // namespace murvel::evalgate
