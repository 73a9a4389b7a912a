/*
 * Compares a draft with the stored prompt in normalized form, looking for a conflict before it
 * looks for an unchanged text.
 */
#include "SettingsUI/PersonaDrafts.hpp"

#include "MurvelCore/PersonaPrompt.hpp"

namespace murvel::PersonaDrafts {

Outcome decide(const std::string& stored, const std::string& draft, const std::string& basedOn) {
    // `stored` is compared as it is, so callers must pass it already normalized.
    if (stored != PersonaPrompt::normalized(basedOn)) return Outcome::conflict;
    if (PersonaPrompt::normalized(draft) == stored) return Outcome::unchanged;
    return Outcome::save;
}

std::string suggested() {
    return PersonaPrompt::suggestedDraftForThisMac();
}

}  // namespace murvel::PersonaDrafts
