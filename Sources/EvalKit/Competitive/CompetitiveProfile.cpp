/*
 * Derives from an audit the settings Murvel should run with, then turns them into an evaluation
 * strategy. Matching picks the model by memory and takes completion length, persona and app
 * instructions from the audit; strategy can then withhold the custom instructions per call without
 * altering the profile.
 */
#include "EvalKit/Competitive/CompetitiveProfile.hpp"

#include "MurvelCore/ModelCatalog.hpp"
#include "MurvelCore/MurvelSettings.hpp"
#include "MurvelCore/PersonaPrompt.hpp"

#include <limits>

namespace murvel {

std::uint64_t CompetitiveMurvelProfile::memoryBytes(std::int64_t gigabytes) {
    constexpr std::uint64_t gibibyte = std::uint64_t(1) << 30;
    // Must precede the cast, which would turn a negative number into a huge one.
    if (gigabytes <= 0) return 0;
    const auto count = static_cast<std::uint64_t>(gigabytes);
    // Saturates instead of wrapping: the largest count that fits is 17179869183, while 16 gives
    // 17179869184 bytes.
    if (count > std::numeric_limits<std::uint64_t>::max() / gibibyte) return std::numeric_limits<std::uint64_t>::max();
    return count * gibibyte;
}

CompetitiveMurvelProfile CompetitiveMurvelProfile::matching(const CompetitiveAudit& audit,
                                                            std::optional<std::uint64_t> physicalMemoryBytes) {
    // A given memory size takes precedence over the audited host's.
    const std::uint64_t bytes = physicalMemoryBytes.value_or(memoryBytes(audit.host.memoryGigabytes));
    const auto length = completionLengthFromRawValue(audit.config.completionLength);
    if (!length) throw CompetitiveAudit::Error::unknownCompletionLength(audit.config.completionLength);
    // Typo suppression comes from the default settings, not from the audit.
    return CompetitiveMurvelProfile{ModelCatalog::defaultChoice(bytes), *length,
                                    PersonaPrompt::normalized(audit.config.persona),
                                    PersonaPrompt::normalizedAppPrompts(audit.config.appInstructions),
                                    MurvelSettings::defaultValue().suppressOnSuspectedTypo};
}

// Persona and app instructions are withheld together.
EvalStrategy CompetitiveMurvelProfile::strategy(bool customInstructions, const std::string& name) const {
    return EvalStrategy::asShipped(1, std::nullopt, model, completionLength, customInstructions ? persona : "",
                                   customInstructions ? appInstructions : std::map<std::string, std::string>{},
                                   suppressOnSuspectedTypo, name);
}

}  // namespace murvel
