/*
 * Starts Murvel at login by writing, reading and deleting one desktop entry in the user's
 * autostart folder. forCurrentUser() gathers the folder, program path, pinned model and icon;
 * registerItem() turns them into a file through entryText() and quotedExec(). The file itself is
 * the only record: status() parses it afresh on each call, so edits made by the desktop's own
 * tools count.
 */
#include "SettingsUI/LoginItem.hpp"

#include "ModelRuntime/RepositoryID.hpp"
#include "MurvelBase/AtomicFile.hpp"
#include "MurvelBase/BaseDirectories.hpp"
#include "MurvelBase/Error.hpp"
#include "MurvelBase/Switches.hpp"
#include "SettingsUI/Icons.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace murvel {

namespace fs = std::filesystem;

// file_ is built from the member directory_, which is declared and so initialised first; the
// parameter has been moved from by then. An empty folder leaves file_ empty too, not a bare
// relative file name.
XdgAutostartLoginItem::XdgAutostartLoginItem(fs::path autostartDirectory, fs::path executable)
    : directory_(std::move(autostartDirectory)),
      file_(directory_.empty() ? fs::path() : directory_ / fileName),
      executable_(std::move(executable)) {}

fs::path XdgAutostartLoginItem::userAutostartDirectory() {
    try {
        return BaseDirectories::configHome() / "autostart";
    } catch (const Error&) {
        return {};  // no home folder: never a folder relative to wherever we were started
    }
}

XdgAutostartLoginItem XdgAutostartLoginItem::forCurrentUser(const std::optional<RepositoryID>& pinnedModel) {
    std::error_code error;
    // On Linux this link names the running program. If it cannot be read the path stays empty,
    // which status() reports as notFound and registerItem() refuses.
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) self.clear();
    XdgAutostartLoginItem item(userAutostartDirectory(), self);
    item.setPinnedModel(pinnedModel);
    try {
        item.setIcon(BaseDirectories::dataHome() / "icons" / "hicolor" / "scalable" / "apps" / "murvel.svg",
                     Icons::murvelSvg().toStdString());
    } catch (const Error&) {
        // No home folder: the entry goes without its icon.
    }
    return item;
}

void XdgAutostartLoginItem::setIcon(fs::path file, std::string svg) {
    iconFile_ = std::move(file);
    iconSvg_ = std::move(svg);
}

namespace {

// Compares byte for byte. A file that cannot be opened counts as different, so registerItem() goes
// on to write it.
bool holds(const fs::path& file, const std::string& text) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream now;
    now << in.rdbuf();
    return now.str() == text;
}

}  // namespace

// Two layers of escaping apply, one for Exec and one for strings in the file. For example /opt/a$b
// is written as "/opt/a\\$b", a single backslash in the path becomes four, and 5% becomes 5%%.
std::optional<std::string> XdgAutostartLoginItem::quotedExec(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string quoted = "\"";
    // Unsigned, because a UTF-8 byte above 0x7f could be negative as a plain char and be refused
    // as a control character.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '\\') {
            quoted += "\\\\\\\\";  // escaped for Exec, then again for the file's string rules
        } else if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";  // Exec's backslash, escaped by the file's string rules
            quoted += static_cast<char>(c);
        } else if (c == '%') {
            quoted += "%%";  // not a field code
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

std::optional<std::string> XdgAutostartLoginItem::entryText(const fs::path& executable,
                                                             const std::optional<RepositoryID>& pinnedModel) {
    const auto program = quotedExec(executable.string());
    if (!program) return std::nullopt;
    // env takes the NAME=value words before the program as variables, so both assignments must
    // come ahead of the path.
    std::string exec = "env " + std::string(Switches::name(Switches::Switch::atLogin)) + "=1 ";
    // A repository id (letters, digits, '-', '_', '.', one '/') needs no quoting.
    if (pinnedModel) exec += "MURVEL_MODEL_ID=" + pinnedModel->text() + " ";
    exec += *program;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Murvel\n"
           "Comment=On-device autocomplete\n"
           "Exec=" +
           exec +
           "\n"
           "Icon=murvel\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

LoginItemStatus XdgAutostartLoginItem::status() const {
    if (executable_.empty()) return LoginItemStatus::notFound;
    std::ifstream in(file_);
    if (!in) return LoginItemStatus::notRegistered;
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        // Drops the carriage return of a file saved with CRLF endings, which would otherwise
        // defeat the exact comparisons below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Only keys of the main group count; Hidden=true under another heading, such as an
            // action's, is ignored.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return LoginItemStatus::notRegistered;
    }
    return LoginItemStatus::enabled;
}

// The entry comes first and decides the result. The icon is an extra, tried only once the entry is
// in place.
std::optional<std::string> XdgAutostartLoginItem::registerItem() {
    if (executable_.empty()) return "Murvel could not find its own program file, so it cannot start at login.";
    if (directory_.empty()) return "Murvel found no home folder (HOME is not set), so it cannot start at login.";
    const auto text = entryText(executable_, pinnedModel_);
    if (!text) return "Murvel's program path cannot be written into an autostart entry.";
    std::error_code error;
    fs::create_directories(directory_, error);
    if (error) return "Could not create the autostart folder: " + error.message() + ".";
    try {
        // A session never reads half an entry, and one written stays written.
        writeFileAtomically(file_, *text);
    } catch (const fs::filesystem_error& failure) {
        return "Could not write the autostart entry: " + failure.code().message() + ".";
    }
    // Skips the write when the icon is already there with the same content; a different one is
    // replaced.
    if (!iconFile_.empty() && !iconSvg_.empty() && !holds(iconFile_, iconSvg_)) {
        try {
            // The throwing overload is used here so that a failed folder and a failed write end in
            // the same handler.
            fs::create_directories(iconFile_.parent_path());
            writeFileAtomically(iconFile_, iconSvg_);
        } catch (const fs::filesystem_error&) {
            // Only the icon is missing; the entry starts Murvel all the same.
        }
    }
    return std::nullopt;
}

std::optional<std::string> XdgAutostartLoginItem::unregisterItem() {
    // Without a home folder no entry could have been written, so there is nothing to remove and
    // that counts as success.
    if (file_.empty()) return std::nullopt;
    std::error_code error;
    // Removing a file that does not exist sets no error, so unregistering twice succeeds.
    fs::remove(file_, error);
    if (error) return "Could not remove the autostart entry: " + error.message() + ".";
    return std::nullopt;
}

}  // namespace murvel
