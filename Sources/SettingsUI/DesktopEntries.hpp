#pragma once

// The applications installed for this user: the desktop entries of the XDG
// application folders, as a desktop's application menu lists them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murvel {

struct DesktopApplication {
    std::string id;    // desktop-file id without ".desktop" ("org.gnome.TextEditor")
    std::string name;  // Name= of the [Desktop Entry] group
    std::string icon;  // Icon=, a theme name or an absolute path; may be empty
    std::string exec;            // Exec=
    std::string startupWMClass;  // StartupWMClass=
    friend bool operator==(const DesktopApplication&, const DesktopApplication&) = default;
};

namespace DesktopEntries {

// $XDG_DATA_HOME/applications (~/.local/share), then every folder of
// $XDG_DATA_DIRS (/usr/local/share:/usr/share) plus "applications".
std::vector<std::filesystem::path> applicationDirectories();

// Every visible application entry of the folders; when two folders hold
// the same id, the earlier folder wins (as the XDG menu rules say). Hidden,
// NoDisplay and non-Application entries are left out, and so are files
// that cannot be read. Order: by id.
std::vector<DesktopApplication> scan(const std::vector<std::filesystem::path>& directories);
std::vector<DesktopApplication> installed();

// One entry's text; nothing when it is not a visible application.
std::optional<DesktopApplication> parse(const std::string& id, const std::string& text);

}  // namespace DesktopEntries

}  // namespace murvel
