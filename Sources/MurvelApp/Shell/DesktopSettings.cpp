/*
 * Maps a pane and the current desktop's name to a settings program and starts it detached, with
 * help texts for when that is not possible. The choice in command() depends only on its arguments;
 * open() reads the environment and starts the process. The text editor part is separate: it tries
 * a fixed list of programs and does not look at the desktop's name.
 */
#include "MurvelApp/Shell/DesktopSettings.hpp"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <cstdlib>
#include <sstream>

namespace murvel::DesktopSettings {

namespace {

// Compares whole entries, case included: "ubuntu:GNOME" contains "GNOME", but "GNOME-Classic"
// alone does not. An empty string has no entries and matches nothing.
bool names(const std::string& desktops, const std::string& wanted) {
    std::stringstream stream(desktops);
    for (std::string part; std::getline(stream, part, ':');) {
        if (part == wanted) return true;
    }
    return false;
}

}  // namespace

std::optional<Command> command(Pane pane, const std::string& currentDesktop) {
    const bool input = pane == Pane::inputSources;
    // Tested before KDE, so a list that names both gets the GNOME program.
    if (names(currentDesktop, "GNOME") || names(currentDesktop, "Unity")) {
        if (input) return Command{"gnome-control-center", {"keyboard"}};
        if (pane == Pane::accessibility) return Command{"gnome-control-center", {"universal-access"}};
        // Screen capture and clipboard share the privacy page here, while KDE below has no command
        // for them.
        return Command{"gnome-control-center", {"privacy"}};
    }
    if (names(currentDesktop, "KDE")) {
        if (input) return Command{"systemsettings", {"kcm_keyboard"}};
        if (pane == Pane::accessibility) return Command{"systemsettings", {"kcm_access"}};
        return std::nullopt;
    }
    return std::nullopt;
}

std::string helpText(Pane pane) {
    switch (pane) {
        case Pane::inputSources:
            return "Murvel types through IBus. Start ibus-daemon in your session and choose Murvel as the input "
                   "method in your desktop's keyboard or input-source settings (or run: ibus engine murvel).";
        case Pane::accessibility:
            return "Murvel reads the focused field through the accessibility bus (AT-SPI). Turn on assistive "
                   "technologies in your desktop's accessibility settings, or run: gsettings set "
                   "org.gnome.desktop.interface toolkit-accessibility true";
        case Pane::screenCapture:
            return "On-screen context needs an X11 session: Wayland does not let an application capture other "
                   "windows.";
        case Pane::clipboard:
            return "The clipboard needs no permission on Linux; Murvel reads it only when clipboard context is on.";
    }
    // Reached only with a value outside the enum, since each pane returns above. The switch has no
    // default, so a compiler can warn when a new pane lacks its text.
    return {};
}

bool open(Pane pane) {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // An unset variable counts as an empty list, which gives no command and so false.
    const auto chosen = command(pane, desktop ? desktop : "");
    if (!chosen) return false;
    QStringList arguments;
    for (const auto& a : chosen->arguments) arguments << QString::fromStdString(a);
    // True means only that the program was started, not that it showed the page asked for. The
    // arguments go as a list, so they need no shell quoting.
    return QProcess::startDetached(QString::fromStdString(chosen->program), arguments);
}

// The order of the candidates is the order of preference. The result is the full path found, not
// the name that was passed in.
std::optional<std::string> firstInstalled(const std::vector<std::string>& candidates) {
    for (const std::string& name : candidates) {
        const QString found = QStandardPaths::findExecutable(QString::fromStdString(name));
        if (!found.isEmpty()) return found.toStdString();
    }
    return std::nullopt;
}

bool openTextEditor() {
    // The editors of the common desktops, GNOME's and KDE's first.
    static const std::vector<std::string> editors = {"gnome-text-editor", "gedit", "kwrite", "kate",
                                                     "mousepad",          "xed",   "pluma",  "featherpad"};
    const auto editor = firstInstalled(editors);
    // Nothing is started when no editor was found; a start that fails also gives false.
    return editor && QProcess::startDetached(QString::fromStdString(*editor), {});
}

std::string textEditorHelpText() {
    return "No text editor was found. Open any application with a text field and start typing to try Murvel.";
}

}  // namespace murvel::DesktopSettings
