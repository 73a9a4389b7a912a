#pragma once

// The own configuration that matches an audited Brindlet: its completion
// length, persona and per-application instructions, and the model this
// application would choose by default on the recording machine.

#include "EvalKit/Competitive/CompetitiveAudit.hpp"
#include "EvalKit/EvalStrategy.hpp"
#include "MurvelCore/CompletionLength.hpp"
#include "MurvelCore/ModelChoice.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace murvel {

struct CompetitiveMurvelProfile {
    ModelChoice model;
    CompletionLength completionLength = CompletionLength::medium;
    std::string persona;
    std::map<std::string, std::string> appInstructions;
    bool suppressOnSuspectedTypo = false;

    // The memory is the given byte count, else the audit host's gigabytes
    // (negative as 0, saturating at the largest byte count rather than
    // wrapping). Throws CompetitiveAudit::Error for an unknown completion length.
    static CompetitiveMurvelProfile matching(const CompetitiveAudit& audit,
                                             std::optional<std::uint64_t> physicalMemoryBytes);
    static std::uint64_t memoryBytes(std::int64_t gigabytes);

    // The as-shipped strategy, with the persona and per-application
    // instructions only when customInstructions is true.
    EvalStrategy strategy(bool customInstructions, const std::string& name) const;

    friend bool operator==(const CompetitiveMurvelProfile&, const CompetitiveMurvelProfile&) = default;
};

}  // namespace murvel
