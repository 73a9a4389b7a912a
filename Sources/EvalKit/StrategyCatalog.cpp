/*
 * Builds the list of evaluation strategies by taking a base strategy and varying its gate, its
 * cleaning policy or its context window, with the varied settings spelled out in each name. Each
 * family function returns a fresh vector and shares no state with the others. The file-local
 * helpers do the combining, so a family mostly supplies grids and names. The full catalogue starts
 * with fixed entries and then appends the families under one greedy configuration. The replayable
 * list is that same catalogue filtered by the fields of each strategy, so a new family reaches it
 * without further registration.
 */
#include "EvalKit/StrategyCatalog.hpp"

#include "MurvelCore/CompletionLength.hpp"

#include <charconv>
#include <initializer_list>
#include <utility>

namespace murvel::StrategyCatalog {

using GatePolicy = EvalStrategy::GatePolicy;
using CleanPolicy = CompletionPrompt::CleanPolicy;

// Rounding can leave a signed zero: -0.001 prints as "-0.00" and is rewritten to "0.00", so a tiny
// negative value and zero give the same name.
std::string twoDecimals(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    std::string out(buffer, result.ptr);
    if (out == "-0.00") out = "0.00";
    return out;
}

namespace {

// Sets the length cap alone; every other cleaning field keeps its default, which the notrim
// members of the flow family rely on.
CleanPolicy cappedAt(std::int64_t chars) {
    CleanPolicy p;
    p.maxChars = chars;
    return p;
}

// Builds the gated strategy first and then layers the cap on it. The name goes to both steps
// because each of them takes one.
EvalStrategy gatedCapped(const std::string& name, const GatePolicy& gate, std::int64_t cap,
                         const GenerationConfig& config) {
    return EvalStrategy::withCleanPolicy(EvalStrategy::rawWideGated(gate, name, config), name, cappedAt(cap));
}

}  // namespace

// The first three loops set one threshold each from the grids in ConfidenceGate, so a member
// differs from its neighbours in a single number. The later groups add length caps and the two
// suppression flags.
std::vector<EvalStrategy> sweep(const GenerationConfig& config) {
    std::vector<EvalStrategy> out;
    for (const double v : ConfidenceGate::logprobSweep()) {
        // A new gate per value keeps the thresholds of the other loops unset.
        GatePolicy gate;
        gate.minAverageLogprob = v;
        out.push_back(EvalStrategy::rawWideGated(gate, "gated-lp/" + twoDecimals(v), config));
    }
    for (const double v : ConfidenceGate::marginSweep()) {
        GatePolicy gate;
        gate.minMargin = v;
        out.push_back(EvalStrategy::rawWideGated(gate, "gated-margin/" + twoDecimals(v), config));
    }
    for (const double v : ConfidenceGate::leadingMarginSweep()) {
        GatePolicy gate;
        gate.minLeadingMargin = v;
        out.push_back(EvalStrategy::rawWideGated(gate, "gated-lead/" + twoDecimals(v), config));
    }
    // The gate is off here, so these members show the cap by itself; n = 8 gives "capped/8".
    for (const int n : {8, 12, 16, 24, 32, 48}) {
        out.push_back(gatedCapped("capped/" + std::to_string(n), GatePolicy::off(), n, config));
    }
    // The cap stays at 12 while the log-probability floor moves, so "capped12+lp/-0.75" compares
    // directly with "capped/12" above.
    for (const double v : {-0.75, -1.0, -1.25}) {
        GatePolicy gate;
        gate.minAverageLogprob = v;
        out.push_back(gatedCapped("capped12+lp/" + twoDecimals(v), gate, 12, config));
    }
    GatePolicy typo;
    typo.suppressOnSuspectedTypo = true;
    out.push_back(EvalStrategy::rawWideGated(typo, "typo-guard", config));
    GatePolicy fnword;
    fnword.suppressAfterFunctionWord = true;
    out.push_back(EvalStrategy::rawWideGated(fnword, "fnword-guard", config));
    out.push_back(gatedCapped("capped12+fnword", fnword, 12, config));
    // Starts as a copy of fnword, so the function-word flag stays set when the floor is added. The
    // name below is written by hand and matches what twoDecimals(-1.0) returns, "-1.00".
    GatePolicy both = fnword;
    both.minAverageLogprob = -1.0;
    out.push_back(gatedCapped("capped12+lp/-1.00+fnword", both, 12, config));
    return out;
}

std::vector<EvalStrategy> contextSweep(const GenerationConfig& config) {
    return {EvalStrategy::contextWindow(512, config), EvalStrategy::contextWindow(1000, config),
            EvalStrategy::contextWindow(2048, config)};
}

std::vector<EvalStrategy> leadingNewlineVariants(const GenerationConfig& config) {
    // One policy serves all four layouts, so the trimming is the same in each and only the prompt
    // layout and its model setup vary.
    CleanPolicy trim;
    trim.stripLeadingNewlines = true;
    return {
        EvalStrategy::withCleanPolicy(EvalStrategy::gemma4ItAssembled(config), "gemma4-it-assembled+trim", trim),
        EvalStrategy::withCleanPolicy(EvalStrategy::gemma4BaseAssembled(config), "gemma4-base-assembled+trim", trim),
        EvalStrategy::withCleanPolicy(EvalStrategy::gemma4BaseRaw(config), "gemma4-base-raw+trim", trim),
        EvalStrategy::withCleanPolicy(EvalStrategy::rawWide(config), "raw-wide+trim", trim)};
}

namespace {

// Works on a copy, so one base can be reused for any number of members. The gate is assigned
// whole: whatever gate the base carried is replaced, not merged with the new one.
EvalStrategy member(const EvalStrategy& base, const std::string& name, const CleanPolicy& clean,
                    const GatePolicy& gate) {
    EvalStrategy s = EvalStrategy::withCleanPolicy(base, name, clean);
    s.confidence = gate;
    return s;
}

}  // namespace

std::vector<EvalStrategy> cappedSweep(const EvalStrategy& base) {
    std::vector<EvalStrategy> out;
    for (const int n : {8, 12, 16, 24}) {
        out.push_back(member(base, "g4-capped/" + std::to_string(n), cappedAt(n), GatePolicy::off()));
    }
    // Same cap of 12 throughout, with "g4-capped/12" from the loop above as the ungated
    // counterpart. The floor rises from -2.0 to -0.5.
    for (const double v : {-2.0, -1.5, -1.0, -0.75, -0.5}) {
        GatePolicy gate;
        gate.minAverageLogprob = v;
        out.push_back(member(base, "g4-capped12+lp/" + twoDecimals(v), cappedAt(12), gate));
    }
    return out;
}

std::vector<EvalStrategy> flowSweep(const EvalStrategy& base) {
    std::vector<EvalStrategy> out;
    // Six caps with the boundary cut off and on give twelve members, in the order "flow/w12",
    // "flow/b12", "flow/w16" and so on. All of them strip leading line breaks.
    for (const int n : {12, 16, 20, 24, 32, 40}) {
        for (const bool cut : {false, true}) {
            CleanPolicy clean;
            clean.maxChars = n;
            clean.stripLeadingNewlines = true;
            clean.boundaryCut = cut;
            out.push_back(
                member(base, std::string("flow/") + (cut ? "b" : "w") + std::to_string(n), clean, GatePolicy::off()));
        }
    }
    // These three caps also occur in the grid above, so "flow/notrim-w24" has "flow/w24" as its
    // partner at the same length. With them the family has fifteen members.
    for (const int n : {12, 24, 40}) {
        out.push_back(member(base, "flow/notrim-w" + std::to_string(n), cappedAt(n), GatePolicy::off()));
    }
    return out;
}

std::vector<EvalStrategy> adaptiveSweep(const EvalStrategy& base) {
    std::vector<EvalStrategy> out;
    for (const auto& [a, b] :
         std::initializer_list<std::pair<int, int>>{{20, 12}, {24, 12}, {32, 12}, {24, 8}, {32, 16}}) {
        for (const double m : ConfidenceGate::leadingMarginSweep()) {
            CleanPolicy clean;
            clean.maxChars = a;
            clean.stripLeadingNewlines = true;
            clean.boundaryCut = true;
            clean.cautiousMaxChars = b;
            // The margin goes into the cleaning policy while the gate stays off, so it takes part
            // in choosing a length and sets no gate threshold.
            clean.confidentLeadingMargin = m;
            out.push_back(member(base, "adapt/" + std::to_string(a) + "-" + std::to_string(b) + "@" + twoDecimals(m),
                                 clean, GatePolicy::off()));
        }
    }
    return out;
}

// All members get the same cleaning policy, so differences between them come from the gate alone.
// "caret/none" is the ungated member to measure the other four against.
std::vector<EvalStrategy> caretSweep(const EvalStrategy& base, const CleanPolicy& cleanPolicy) {
    GatePolicy identifier;
    identifier.suppressInsideIdentifier = true;
    GatePolicy shortPrefix;
    shortPrefix.suppressedCaretTypes = {CaretType::shortPrefix};
    GatePolicy newline;
    newline.suppressedCaretTypes = {CaretType::afterNewline};
    GatePolicy both;
    both.suppressedCaretTypes = {CaretType::shortPrefix, CaretType::afterNewline};
    return {member(base, "caret/identifier", cleanPolicy, identifier),
            member(base, "caret/none", cleanPolicy, GatePolicy::off()),
            member(base, "caret/short", cleanPolicy, shortPrefix), member(base, "caret/newline", cleanPolicy, newline),
            member(base, "caret/both", cleanPolicy, both)};
}

std::vector<EvalStrategy> all(const std::optional<ModelChoice>& runModel) {
    const GenerationConfig greedy = GenerationConfig::greedy();
    // The order of this list and of the append calls below is the catalogue order; moving an entry
    // changes what callers see.
    std::vector<EvalStrategy> out{EvalStrategy::raw(greedy),
                                  EvalStrategy::rawWide(greedy),
                                  EvalStrategy::structured(greedy),
                                  EvalStrategy::asShipped(1, std::nullopt, std::nullopt, CompletionLength::medium, "",
                                                          {}, false, "as-shipped", runModel),
                                  EvalStrategy::asShippedSampled(std::nullopt, "as-shipped-sampled", runModel),
                                  EvalStrategy::rawWideStrict(greedy),
                                  EvalStrategy::base(greedy),
                                  EvalStrategy::gemma4ItAssembled(greedy),
                                  EvalStrategy::gemma4BaseAssembled(greedy),
                                  EvalStrategy::gemma4BaseRaw(greedy),
                                  EvalStrategy::gemma4BaseShipped(1, GatePolicy::off())};
    // Takes the family by value so that its strategies can be moved into the catalogue instead of
    // copied.
    const auto append = [&](std::vector<EvalStrategy> family) {
        for (EvalStrategy& s : family) out.push_back(std::move(s));
    };
    // Built once and passed by const reference to four families, which copy it for each member.
    const EvalStrategy g4 = EvalStrategy::gemma4BaseAssembled(greedy);
    append(leadingNewlineVariants(greedy));
    append(cappedSweep(g4));
    append(sweep(greedy));
    append(contextSweep(greedy));
    append(flowSweep(g4));
    append(adaptiveSweep(g4));
    // Uses the same completion length as the as-shipped entry above, so the caret gates are tried
    // on the cleaning that belongs to that length.
    append(caretSweep(g4, cleanPolicy(CompletionLength::medium)));
    return out;
}

std::vector<EvalStrategy> replayable() {
    std::vector<EvalStrategy> out;
    // The temporary catalogue lives until the loop ends and is then discarded, so its elements can
    // be moved out.
    for (EvalStrategy& s : all()) {
        // A strategy qualifies only if it has no predictor of its own, uses the raw-wide prompt
        // and names no model. Failing any one of these would mean a different request or a
        // different model, which a shared recording could not answer.
        if (!s.makePredictor && s.promptBuilder == "raw-wide" && !s.model) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace murvel::StrategyCatalog
