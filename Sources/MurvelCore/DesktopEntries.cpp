/*
 * Builds the list of installed applications from the .desktop files on disk. The locale names come
 * from the environment and the folders from the base directories; scan walks those folders in
 * order, derives an id from each file's path and hands the text to parse, which yields an entry or
 * nothing. Both lists are ordered by preference, and that order decides which file owns an id and
 * which translated name is used.
 */
#include "MurvelCore/DesktopEntries.hpp"

#include "MurvelBase/BaseDirectories.hpp"
#include "MurvelBase/Error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace murvel::DesktopEntries {

namespace fs = std::filesystem;

// The user's own folder must stay in front: scan gives an id to the first folder that has it,
// which is how a user's copy overrides the system's entry.
std::vector<fs::path> applicationDirectories() {
    std::vector<fs::path> folders;
    try {
        folders.push_back(BaseDirectories::dataHome() / "applications");
    } catch (const Error&) {
        // No home folder: only the system's entries.
    }
    for (const fs::path& dir : BaseDirectories::dataDirs()) folders.push_back(dir / "applications");
    return folders;
}

namespace {

// A variable set to the empty string counts as unset, so an empty LC_ALL falls through to
// LC_MESSAGES. The pointer belongs to the environment and may dangle once the variable is changed.
const char* firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return nullptr;
}

// lang_COUNTRY.ENCODING@MODIFIER → its lookup names, best first.
void addVariants(std::string_view locale, std::vector<std::string>& out) {
    // For "sr_RS.UTF-8@latin" the names added are "sr_RS@latin", "sr_RS", "sr@latin" and "sr". The
    // modifier keeps its "@" so that it can be appended as it is, and it is cut off before the
    // encoding because it stands behind it.
    std::string_view modifier;
    if (const auto at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at);
        locale = locale.substr(0, at);
    }
    if (const auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
    const std::string_view lang = locale.substr(0, locale.find('_'));
    // The encoding is already gone, so "C.UTF-8" ends here as "C" and adds nothing; localeNames
    // relies on that to recognise an unlocalised session.
    if (lang.empty() || lang == "C" || lang == "POSIX") return;
    std::vector<std::string> variants;
    if (lang != locale) {
        if (!modifier.empty()) variants.push_back(std::string(locale) + std::string(modifier));
        variants.emplace_back(locale);
    }
    if (!modifier.empty()) variants.push_back(std::string(lang) + std::string(modifier));
    variants.emplace_back(lang);
    for (std::string& v : variants) {
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
    }
}

// The regular-file test is needed because a directory with its search bit set also passes access()
// with X_OK. stat() follows symbolic links, so a link to a program counts.
bool executableFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> localeNames(const char* language, const char* messagesLocale) {
    std::vector<std::string> names;
    const std::string_view messages = messagesLocale ? messagesLocale : "";
    addVariants(messages, names);
    // LANGUAGE counts only beside a real locale (not C, C.UTF-8 or POSIX), as gettext reads it.
    if (language && !names.empty()) {
        std::vector<std::string> preferred;
        std::string_view list = language;
        while (!list.empty()) {
            const auto colon = list.find(':');
            addVariants(list.substr(0, colon), preferred);
            list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
        }
        // The message locale's own names follow as a fallback: "de:fr" beside "en_US.UTF-8" gives
        // de, fr, en_US, en. An empty LANGUAGE leaves the list as it was.
        for (std::string& name : names) {
            if (std::find(preferred.begin(), preferred.end(), name) == preferred.end()) preferred.push_back(std::move(name));
        }
        names = std::move(preferred);
    }
    return names;
}

std::vector<std::string> localeNames() {
    return localeNames(std::getenv("LANGUAGE"), firstSet({"LC_ALL", "LC_MESSAGES", "LANG"}));
}

bool programInstalled(std::string_view program) {
    if (program.empty()) return false;
    // A name with a slash is never looked up in PATH, and a relative path such as "bin/tool" is
    // refused, since its meaning would depend on the current directory.
    if (program.find('/') != std::string_view::npos) return program.front() == '/' && executableFile(fs::path(program));
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // Empty PATH elements, which a shell reads as the current directory, are skipped.
        if (!dir.empty() && executableFile(fs::path(dir) / program)) return true;
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    }
    return false;
}

std::optional<DesktopAppIds::Entry> parse(const std::string& id, std::string_view text,
                                          std::span<const std::string> locales, const ProgramCheck& installed) {
    DesktopAppIds::Entry app;
    app.id = id;
    std::string type, tryExec;
    bool deleted = false;
    // Index in `locales` of the name held so far; it only falls. With locales {de_DE, de},
    // Name[de] sets it to 1 and Name[de_DE] to 0, after which another Name[de] is ignored,
    // whatever order the lines come in.
    std::size_t nameRank = locales.size();  // locales.size(): the plain Name=
    bool inEntry = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (inEntry) break;  // the main group comes first; the rest are actions
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (key == "Type") {
            type = value;
        } else if (key == "Name") {
            // Once a translated name is held, the rank is below locales.size() and a later plain
            // Name= can't replace it.
            if (app.name.empty() || nameRank == locales.size()) app.name = value;
        } else if (key.starts_with("Name[") && key.ends_with("]")) {
            // Six characters go: five for "Name[" and one for "]", so "Name[de]" leaves "de".
            const std::string_view locale = key.substr(5, key.size() - 6);
            for (std::size_t rank = 0; rank < nameRank; ++rank) {
                if (locales[rank] == locale && !value.empty()) {
                    app.name = value;
                    nameRank = rank;
                    break;
                }
            }
        } else if (key == "Icon") {
            app.icon = value;
        } else if (key == "Exec") {
            app.exec = value;
        } else if (key == "TryExec") {
            tryExec = value;
        } else if (key == "StartupWMClass") {
            app.startupWMClass = value;
        } else if (key == "NoDisplay") {
            app.hidden = value == "true";
        } else if (key == "Hidden") {
            deleted = value == "true";
        }
    }
    if (type != "Application" || deleted || app.name.empty()) return std::nullopt;
    if (!tryExec.empty() && !installed(tryExec)) return std::nullopt;
    // An entry without Exec= is kept. Otherwise the first word is what gets checked: for "env A=1
    // tool" that is env, not tool.
    if (!app.exec.empty()) {
        const std::vector<std::string> words = DesktopAppIds::execWords(app.exec);
        if (words.empty() || !installed(words.front())) return std::nullopt;
    }
    return app;
}

std::vector<DesktopAppIds::Entry> scan(const std::vector<fs::path>& directories, std::span<const std::string> locales,
                                       const ProgramCheck& installed) {
    std::map<std::string, DesktopAppIds::Entry> found;
    std::set<std::string> seen;  // an id the earlier folder has is that folder's, whatever it holds
    for (const fs::path& folder : directories) {
        std::error_code error;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
        // A folder that doesn't exist or can't be opened is passed over, and the remaining ones
        // are still read.
        if (error) continue;
        for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
            if (error) break;
            const fs::path& file = it->path();
            if (file.extension() != ".desktop" || !it->is_regular_file(error)) continue;
            // The id is the path below the folder with "/" turned into "-".
            std::string id = fs::relative(file, folder, error).replace_extension().string();
            if (error) continue;
            // "kde/viewer.desktop" becomes "kde-viewer". Two files in one folder can therefore
            // share an id, and the one visited first keeps it.
            for (char& c : id) {
                if (c == '/') c = '-';
            }
            // The id is claimed before the file is opened or parsed, so a user's copy holding
            // Hidden=true removes the system's entry from the result instead of letting it
            // through.
            if (!seen.insert(id).second) continue;
            std::ifstream in(file);
            if (!in) continue;
            std::stringstream text;
            text << in.rdbuf();
            if (auto app = parse(id, text.str(), locales, installed)) found.emplace(id, std::move(*app));
        }
    }
    // The map is keyed by id, so the result comes out sorted by id, whatever order the file system
    // listed the files in.
    std::vector<DesktopAppIds::Entry> apps;
    apps.reserve(found.size());
    for (auto& [id, app] : found) apps.push_back(std::move(app));
    return apps;
}

// Nothing is cached here: each call reads the environment and walks the folders again, so it sees
// newly installed applications but costs disk access.
std::vector<DesktopAppIds::Entry> installed() {
    const std::vector<std::string> locales = localeNames();
    return scan(applicationDirectories(), locales);
}

}  // namespace murvel::DesktopEntries
