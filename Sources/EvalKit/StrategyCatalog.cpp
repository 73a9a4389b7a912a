#include "EvalKit/StrategyCatalog.hpp"

#include <charconv>

namespace murvel::StrategyCatalog {

using GatePolicy = EvalStrategy::GatePolicy;
using CleanPolicy = CompletionPrompt::CleanPolicy;

std::string twoDecimals(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    std::string out(buffer, result.ptr);
    if (out == "-0.00") out = "0.00";
    return out;
}

namespace {

CleanPolicy cappedAt(std::int64_t chars) {
    CleanPolicy p;
    p.maxChars = chars;
    return p;
}

EvalStrategy gatedCapped(const std::string& name, const GatePolicy& gate, std::int64_t cap,
                         const GenerationConfig& config) {
    return EvalStrategy::withCleanPolicy(EvalStrategy::rawWideGated(gate, name, config), name, cappedAt(cap));
}

}  // namespace

std::vector<EvalStrategy> sweep(const GenerationConfig& config) {
    std::vector<EvalStrategy> out;
    for (const double v : ConfidenceGate::logprobSweep()) {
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
    for (const int n : {8, 12, 16, 24, 32, 48}) {
        out.push_back(gatedCapped("capped/" + std::to_string(n), GatePolicy::off(), n, config));
    }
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
    CleanPolicy trim;
    trim.stripLeadingNewlines = true;
    return {EvalStrategy::withCleanPolicy(EvalStrategy::rawWide(config), "raw-wide+trim", trim)};
}

std::vector<EvalStrategy> all() {
    const GenerationConfig greedy = GenerationConfig::greedy();
    std::vector<EvalStrategy> out{EvalStrategy::raw(greedy), EvalStrategy::rawWide(greedy),
                                  EvalStrategy::rawWideStrict(greedy)};
    for (auto* family : {&leadingNewlineVariants, &sweep, &contextSweep}) {
        for (EvalStrategy& s : (*family)(greedy)) out.push_back(std::move(s));
    }
    return out;
}

std::vector<EvalStrategy> replayable() {
    std::vector<EvalStrategy> out;
    for (EvalStrategy& s : all()) {
        if (!s.makePredictor && s.promptBuilder == "raw-wide" && !s.model) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace murvel::StrategyCatalog
