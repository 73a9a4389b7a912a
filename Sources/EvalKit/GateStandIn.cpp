#include "EvalKit/GateStandIn.hpp"

#include "MurvelCore/FunctionWords.hpp"

namespace murvel::evalgate {

Verdict evaluate(const TextContext& context, const Policy& policy) {
    if (policy.suppressAfterFunctionWord && FunctionWords::caretFollows(context.textBeforeCursor)) {
        return Verdict::abstain;
    }
    if (policy.suppressedCaretTypes.count(CaretTypes::classify(context.textBeforeCursor))) return Verdict::abstain;
    return Verdict::allow;
}

Verdict evaluate(const GenerationOutput& output, const Policy& policy) {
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
