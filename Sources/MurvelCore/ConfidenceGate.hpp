#pragma once

// Decides whether the model predictor may show a suggestion: before
// generation from the text before the caret alone, after it from the
// output's per-token confidence signals.

#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "MurvelCore/CaretType.hpp"
#include "MurvelCore/GenerationContract.hpp"
#include "MurvelCore/Suggestion.hpp"
#include "MurvelCore/TextContext.hpp"

namespace murvel::ConfidenceGate {

// An absent threshold, a switch that is off and an empty set each disable
// their check. Never stored.
struct Policy {
    std::optional<double> minAverageLogprob;  // post-generation
    std::optional<double> minMargin;          // post-generation: any token's top-2 margin
    std::optional<double> minLeadingMargin;   // post-generation: over the first tokens
    bool suppressOnSuspectedTypo = false;
    bool suppressAfterFunctionWord = false;
    bool suppressInsideIdentifier = false;
    std::set<CaretType> suppressedCaretTypes;

    // Whether the post-generation half can veto.
    bool gatesOnGeneratedOutput() const;
    // The signal an output must carry for the first post-generation check.
    std::string_view missingSignalName() const;

    static const Policy& off();
    static const Policy& shipped();      // instruct models
    static const Policy& shippedBase();  // base models

    bool operator==(const Policy&) const = default;
};

struct Verdict {
    enum class Kind { abstain, allow, unevaluable };
    Kind kind = Kind::allow;
    std::optional<Suggestion::Abstention> reason;  // only for abstain

    static Verdict allow() { return {Kind::allow, std::nullopt}; }
    // A threshold is set but the output carries no signal to test it against.
    static Verdict unevaluable() { return {Kind::unevaluable, std::nullopt}; }
    static Verdict abstain(Suggestion::Abstention reason) { return {Kind::abstain, reason}; }

    bool operator==(const Verdict&) const = default;
};

// The leading margin is taken over this many generated tokens.
inline constexpr int leadingTokenCount = 3;

// Threshold grids the evaluation sweeps, in order.
const std::vector<double>& logprobSweep();
const std::vector<double>& marginSweep();
const std::vector<double>& leadingMarginSweep();

// Pre-generation verdict from the context's text before the caret; never
// unevaluable.
Verdict evaluate(const TextContext& context, const Policy& policy);
// Post-generation verdict. A signal that is not a number vetoes: it can only
// come from a broken computation, never from a confident model.
Verdict evaluate(const GenerationOutput& output, const Policy& policy);

}  // namespace murvel::ConfidenceGate
