/*
 * Exact, case-sensitive comparisons with the header's constants; an element that reports no
 * subrole or role gets false from both functions.
 */
#include "MurvelCore/FieldClassification.hpp"

#include <algorithm>

namespace murvel::FieldClassification {

bool isSecure(const std::optional<std::string>& subrole) {
    return subrole && *subrole == secureSubrole;
}

bool isTextEntryRole(const std::optional<std::string>& role) {
    return role && std::find(textEntryRoles.begin(), textEntryRoles.end(), *role) != textEntryRoles.end();
}

}  // namespace murvel::FieldClassification
