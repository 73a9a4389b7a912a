/*
 * Finds the installed applications by walking the XDG application folders and reading their
 * desktop entries. installed() passes the folder list to scan(), which makes an id from a file's
 * path, loads the file and lets parse() decide whether it is a visible application. Folder order
 * matters: the first file met for an id settles it, so the user's folder has to stay ahead of the
 * system's. No result is kept between calls, so another call reads the disk again.
 */
#include "SettingsUI/DesktopEntries.hpp"

#include "MurvelBase/BaseDirectories.hpp"
#include "MurvelBase/Error.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace murvel::DesktopEntries {

namespace fs = std::filesystem;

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

std::optional<DesktopApplication> parse(const std::string& id, const std::string& text) {
    std::stringstream in(text);
    std::string line;
    bool inEntry = false;
    DesktopApplication app{id, "", "", "", ""};
    std::string type;
    bool hidden = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (inEntry) break;  // the main group comes first; the rest are actions
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        // Splits at the first "=", so a value may hold more of them: "Exec=env A=b app" gives the
        // key "Exec" and the value "env A=b app". A translated key such as "Name[de]" stays whole
        // and matches no branch below.
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        if (key == "Type")
            type = value;
        else if (key == "Name")
            app.name = value;
        else if (key == "Icon")
            app.icon = value;
        else if (key == "Exec")
            app.exec = value;
        else if (key == "StartupWMClass")
            app.startupWMClass = value;
        else if ((key == "NoDisplay" || key == "Hidden") && value == "true")
            hidden = true;
    }
    if (type != "Application" || hidden || app.name.empty()) return std::nullopt;
    return app;
}

std::vector<DesktopApplication> scan(const std::vector<fs::path>& directories) {
    std::map<std::string, DesktopApplication> found;
    std::map<std::string, bool> seen;  // an id hidden by an earlier folder stays hidden
    for (const fs::path& folder : directories) {
        std::error_code error;
        // With an error code, a folder that does not exist is skipped instead of throwing.
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
        if (error) continue;
        for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
            if (error) break;
            const fs::path& file = it->path();
            if (file.extension() != ".desktop" || !it->is_regular_file(error)) continue;
            // The id is the path below the folder with "/" turned into "-".
            std::string id = fs::relative(file, folder, error).replace_extension().string();
            if (error) continue;
            for (char& c : id) {
                // "tools/edit.desktop" below the folder becomes the id "tools-edit".
                if (c == '/') c = '-';
            }
            if (seen.contains(id)) continue;
            // Marked before the file is opened or parsed, so a user's copy with Hidden=true also
            // blocks the system's entry of that id.
            seen[id] = true;
            std::ifstream in(file);
            if (!in) continue;
            std::stringstream text;
            text << in.rdbuf();
            if (auto app = parse(id, text.str())) found.emplace(id, std::move(*app));
        }
    }
    std::vector<DesktopApplication> apps;
    apps.reserve(found.size());
    // The map is sorted by key, which gives the order by id.
    for (auto& [id, app] : found) apps.push_back(std::move(app));
    return apps;
}

std::vector<DesktopApplication> installed() {
    return scan(applicationDirectories());
}

}  // namespace murvel::DesktopEntries
