#pragma once

// The application's identity on this desktop is its desktop-file id (the
// freedesktop application id: "org.gnome.gedit", "org.kde.kwrite",
// "mousepad"). These are the pure rules that find it from what the desktop
// tells about a window, and that carry identifiers stored by earlier builds
// over to it. The installed entries are read by DesktopEntries, the window by
// the platform.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

struct MurvelSettings;

namespace DesktopAppIds {

// One installed desktop entry.
struct Entry {
    std::string id{};              // file name without ".desktop"
    std::string name{};            // Name=, in the user's language where the entry has it
    std::string startupWMClass{};  // StartupWMClass=, may be empty
    std::string exec{};            // Exec= as written
    bool hidden = false;           // NoDisplay=: a handler, not what a person starts
    std::string icon{};            // Icon=, a theme name or an absolute path; may be empty
    friend bool operator==(const Entry&, const Entry&) = default;
};

// What is known about the focused application, best source first.
struct Clues {
    std::optional<std::string> applicationID;  // GTK's application id (_GTK_APPLICATION_ID, Wayland's app id)
    std::optional<std::string> flatpakID;      // the sandbox's own application id
    std::optional<std::string> wmClassClass;   // X11 WM_CLASS, class part
    std::optional<std::string> wmClassInstance;
    std::optional<std::string> executable;   // /proc/PID/exe
    std::optional<std::string> programName;  // the toolkit's program name (IBus client)
};

struct Resolved {
    std::string id;
    std::string name;  // the entry's Name=; empty when no entry was found
    friend bool operator==(const Resolved&, const Resolved&) = default;
};

// In order: the application id (an installed entry of that id, letter case
// aside, else the id itself), the Flatpak id likewise, WM_CLASS against the
// entries' StartupWMClass and then their file names (letter case aside),
// the executable against the entries' Exec program, and last the program
// name. Visible entries win over hidden ones; nothing when no clue matches.
std::optional<Resolved> resolve(const Clues& clues, std::span<const Entry> entries);

// A desktop-file name without its one ".desktop" ("com.bitwarden.desktop.desktop"
// → "com.bitwarden.desktop"): ids themselves may end in ".desktop".
std::string_view withoutDesktopSuffix(std::string_view id);

// The words of an Exec line, unquoted as the desktop entry rules quote them.
std::vector<std::string> execWords(std::string_view exec);

// The program an Exec line starts: the first word, unquoted, past `env` and
// its assignments; for `flatpak run` the --command= program when given.
std::string execProgram(std::string_view exec);

// The application id in a sandbox's .flatpak-info ([Application] name=).
std::optional<std::string> flatpakApplicationID(std::string_view flatpakInfo);

// An identifier stored by an earlier build: the published ids of the
// built-in tables' applications, an entry's id in other letter case, a
// program name or an accessibility name ("gedit") → the desktop id, spelled
// as the installed entry spells it; any other identifier comes back
// unchanged, so nothing is ever dropped. The result maps to itself: a second
// start moves nothing.
std::string migratedIdentifier(std::string_view stored, std::span<const Entry> entries);

// Maps the keys of the per-application switches and voices. A key whose new
// name is already stored keeps the value stored under the new name. True
// when anything changed.
bool migrateStoredIdentifiers(MurvelSettings& settings, std::span<const Entry> entries);

}  // namespace DesktopAppIds

}  // namespace murvel
