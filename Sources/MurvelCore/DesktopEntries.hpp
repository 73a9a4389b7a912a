#pragma once

// The applications installed for this user, read from the desktop entries of
// the XDG application folders by one rule for every reader (the focused
// application's identity, the stored per-application settings, the App
// Settings list):
// - the earlier folder's entry of an id wins, as the XDG menu rules say;
// - Hidden=true deletes the entry (and hides that id in the later folders);
// - only Type=Application entries with a Name count, and only while the
//   program of TryExec and of Exec is installed (GIO's rule: a package
//   removed but its entry left behind starts nothing);
// - NoDisplay=true keeps the entry, marked hidden: a handler no menu lists,
//   but still an application a window can belong to;
// - Name is the one for the user's language where the entry has one.

#include "MurvelCore/DesktopAppIds.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::DesktopEntries {

// $XDG_DATA_HOME/applications (~/.local/share), then every folder of
// $XDG_DATA_DIRS (/usr/local/share:/usr/share) plus "applications".
std::vector<std::filesystem::path> applicationDirectories();

// The locale names a localised key is looked up by, best first: each of
// LANGUAGE's, then LC_ALL, LC_MESSAGES or LANG (the first set), each as
// lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang (the encoding
// dropped); none for the C and POSIX locales.
std::vector<std::string> localeNames(const char* language, const char* messagesLocale);
std::vector<std::string> localeNames();

// Whether a program an entry names is installed: an absolute path that is an
// executable file, or a name found so along PATH.
bool programInstalled(std::string_view program);
using ProgramCheck = std::function<bool(std::string_view program)>;

// One entry's text; nothing when it is not an application by the rule above.
std::optional<DesktopAppIds::Entry> parse(const std::string& id, std::string_view text,
                                          std::span<const std::string> locales = {},
                                          const ProgramCheck& installed = programInstalled);

// Every application entry of the folders, hidden ones marked; files that
// cannot be read are left out. Order: by id.
std::vector<DesktopAppIds::Entry> scan(const std::vector<std::filesystem::path>& directories,
                                       std::span<const std::string> locales = {},
                                       const ProgramCheck& installed = programInstalled);
// scan() of applicationDirectories() in the user's language.
std::vector<DesktopAppIds::Entry> installed();

}  // namespace murvel::DesktopEntries
