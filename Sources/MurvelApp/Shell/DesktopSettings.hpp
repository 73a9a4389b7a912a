#pragma once

#include <optional>
#include <string>
#include <vector>

// Opening the desktop's own settings for what Murvel needs: the input sources
// (where IBus engines are chosen) and accessibility.
namespace murvel::DesktopSettings {

enum class Pane { inputSources, accessibility, screenCapture, clipboard };

struct Command {
    std::string program;
    std::vector<std::string> arguments;
    bool operator==(const Command&) const = default;
};

// The settings program for the desktop named by XDG_CURRENT_DESKTOP
// (colon-separated); nothing for a desktop without a known one.
std::optional<Command> command(Pane pane, const std::string& currentDesktop);

// What to do by hand when no settings program can be opened.
std::string helpText(Pane pane);

// Starts the program (no shell); false when there is none or it cannot start.
bool open(Pane pane);

// The first installed program of `candidates` (names looked up on PATH).
std::optional<std::string> firstInstalled(const std::vector<std::string>& candidates);
// Starts the desktop's plain text editor, to try Murvel in; false when none is installed.
bool openTextEditor();
std::string textEditorHelpText();

}  // namespace murvel::DesktopSettings
