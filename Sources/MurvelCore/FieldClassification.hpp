#pragma once

// Which focused elements are password fields, and which are plain text entry.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace murvel::FieldClassification {

inline constexpr std::string_view secureSubrole = "AXSecureTextField";
inline constexpr std::array<std::string_view, 4> textEntryRoles = {"AXTextField", "AXTextArea", "AXComboBox",
                                                                   "AXSearchField"};

bool isSecure(const std::optional<std::string>& subrole);
bool isTextEntryRole(const std::optional<std::string>& role);

}  // namespace murvel::FieldClassification
