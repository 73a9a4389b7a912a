#pragma once

// The one table between Linux desktop-file ids (the application id on this
// desktop) and the published identifiers the built-in application policies
// use. A desktop id the table does not know is its own policy identifier.

#include <string>
#include <string_view>

namespace murvel::DesktopAppIds {

// "org.keepassxc.KeePassXC" → "org.keepassxc.keepassxc"; a trailing
// ".desktop" is ignored; an unknown id comes back unchanged.
std::string policyIdentifier(std::string_view desktopID);

}  // namespace murvel::DesktopAppIds
