#include "MurvelCore/DesktopAppIds.hpp"

#include "MurvelCore/AppIds.hpp"
#include "MurvelCore/AppPolicyStore.hpp"
#include "MurvelCore/MurvelSettings.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace murvel::DesktopAppIds {

namespace {

// Window classes and names compare as ids do.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return AppIds::same(a, b);
}

std::string_view baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first entry that `matches`, a visible one before a hidden one.
template <typename Match>
const Entry* firstMatching(std::span<const Entry> entries, Match matches) {
    const Entry* hidden = nullptr;
    for (const Entry& entry : entries) {
        if (!matches(entry)) continue;
        if (!entry.hidden) return &entry;
        if (!hidden) hidden = &entry;
    }
    return hidden;
}

Resolved resolvedFrom(const Entry& entry) {
    return Resolved{entry.id, entry.name};
}

// An id the toolkit or the sandbox declares is the answer, spelled as the
// installed entry spells it when there is one.
std::optional<Resolved> declared(const std::optional<std::string>& id, std::span<const Entry> entries) {
    if (!id) return std::nullopt;
    const std::string_view wanted = *id;
    if (wanted.empty()) return std::nullopt;
    if (const Entry* e = firstMatching(entries, [&](const Entry& x) { return x.id == wanted; })) return resolvedFrom(*e);
    if (const Entry* e = firstMatching(entries, [&](const Entry& x) { return AppIds::same(x.id, wanted); }))
        return resolvedFrom(*e);
    return Resolved{std::string(wanted), {}};
}

std::optional<Resolved> byWindowClass(const Clues& clues, std::span<const Entry> entries) {
    std::vector<std::string_view> names;
    for (const auto* part : {&clues.wmClassClass, &clues.wmClassInstance}) {
        if (*part && !(*part)->empty()) names.push_back(**part);
    }
    for (std::string_view name : names) {
        if (const Entry* e = firstMatching(entries, [&](const Entry& x) {
                return !x.startupWMClass.empty() && equalsIgnoringCase(x.startupWMClass, name);
            }))
            return resolvedFrom(*e);
    }
    for (std::string_view name : names) {
        if (const Entry* e = firstMatching(entries, [&](const Entry& x) { return AppIds::same(x.id, name); }))
            return resolvedFrom(*e);
    }
    return std::nullopt;
}

bool startsPlainly(std::string_view exec);

std::optional<Resolved> byProgram(std::string_view program, std::span<const Entry> entries) {
    constexpr std::string_view deleted = " (deleted)";  // the file was replaced after it started
    if (program.ends_with(deleted)) program.remove_suffix(deleted.size());
    if (program.empty()) return std::nullopt;
    // Of the entries that start the program, the one that starts it plainly
    // ("mousepad %U") names the application; one with options of its own
    // ("mousepad --preferences") is a part of it.
    auto best = [&](auto runs) -> std::optional<Resolved> {
        if (const Entry* e = firstMatching(entries, [&](const Entry& x) { return runs(x) && startsPlainly(x.exec); }))
            return resolvedFrom(*e);
        if (const Entry* e = firstMatching(entries, runs)) return resolvedFrom(*e);
        return std::nullopt;
    };
    if (program.front() == '/') {
        if (auto found = best([&](const Entry& x) { return execProgram(x.exec) == program; })) return found;
    }
    const std::string_view base = baseName(program);
    if (base.empty()) return std::nullopt;
    return best([&](const Entry& x) { return baseName(execProgram(x.exec)) == base; });
}


// What earlier builds stored for the built-in tables' applications.
constexpr std::pair<std::string_view, std::string_view> kPublished[] = {
    {"com.tinyspeck.slackmacgap", "com.slack.Slack"},
    {"com.hnc.Discord", "com.discordapp.Discord"},
    {"com.microsoft.VSCode", "com.visualstudio.code"},
    {"com.apple.keychainaccess", "org.gnome.seahorse.Application"},
    {"com.1password.1password", "1password"},
    {"com.agilebits.onepassword7", "1password"},
    {"com.agilebits.onepassword-osx", "1password"},
    {"com.dashlane.Dashlane", "dashlane"},
    {"org.keepassxc.keepassxc", "org.keepassxc.KeePassXC"},
    {"com.lastpass.LastPass", "lastpass"},
    {"in.sinew.Enpass-Desktop", "enpass"},
    {"com.nordsec.nordpass", "nordpass"},
    {"me.proton.pass.electron", "proton-pass"},
};

bool installed(std::string_view id, std::span<const Entry> entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
}

// A built-in application's id, spelled as the installed edition spells it
// (letter case aside: "LastPass" is installed for "lastpass").
std::string installedSpelling(std::string_view id, std::span<const Entry> entries) {
    for (const auto& table : {AppPolicyStore::keystrokeBufferApplications(), AppPolicyStore::sensitiveApplications()}) {
        for (const BuiltInApplication& app : table) {
            if (std::none_of(app.ids.begin(), app.ids.end(), [&](std::string_view x) { return AppIds::same(x, id); }))
                continue;
            for (std::string_view spelling : app.ids) {
                if (installed(spelling, entries)) return std::string(spelling);
            }
            for (std::string_view spelling : app.ids) {
                if (const Entry* e = firstMatching(entries, [&](const Entry& x) { return AppIds::same(x.id, spelling); }))
                    return e->id;
            }
        }
    }
    return std::string(id);
}

// One step of the mapping; an installed entry's own id is where it ends.
std::string migratedOnce(std::string_view id, std::span<const Entry> entries) {
    if (id.empty() || installed(id, entries)) return std::string(id);
    for (const auto& [published, desktop] : kPublished) {
        if (AppIds::same(published, id)) return installedSpelling(desktop, entries);
    }
    Clues clues;
    clues.wmClassClass = std::string(id);
    clues.programName = std::string(id);
    if (auto found = resolve(clues, entries)) return found->id;
    // An accessibility name is often the entry's display name.
    if (const Entry* e = firstMatching(entries, [&](const Entry& x) { return equalsIgnoringCase(x.name, id); }))
        return e->id;
    return std::string(id);
}

template <typename Value>
bool migrateKeys(std::map<std::string, Value>& map, std::span<const Entry> entries) {
    std::map<std::string, Value> kept, moved;
    for (const auto& [key, value] : map) {
        std::string to = migratedIdentifier(key, entries);
        (to == key ? kept : moved).emplace(std::move(to), value);
    }
    if (moved.empty()) return false;
    for (auto& [key, value] : moved) kept.emplace(key, std::move(value));  // the new name's own value wins
    map = std::move(kept);
    return true;
}

}  // namespace

std::vector<std::string> execWords(std::string_view exec) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                word += exec[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

std::string_view withoutDesktopSuffix(std::string_view id) {
    constexpr std::string_view suffix = ".desktop";
    if (id.size() > suffix.size() && id.ends_with(suffix)) id.remove_suffix(suffix.size());
    return id;
}

namespace {

// The word of an Exec line that names the program: past `env` and its assignments.
std::size_t programWord(const std::vector<std::string>& words) {
    std::size_t i = 0;
    if (i < words.size() && baseName(words[i]) == "env") {
        ++i;
        while (i < words.size() && (words[i].starts_with('-') || words[i].find('=') != std::string::npos)) ++i;
    }
    return i;
}

bool isFlatpakRun(const std::vector<std::string>& words, std::size_t i) {
    return i + 1 < words.size() && baseName(words[i]) == "flatpak" && words[i + 1] == "run";
}

// Nothing after the program but field codes ("%U"); a sandbox's start counts as plain.
bool startsPlainly(std::string_view exec) {
    const std::vector<std::string> words = execWords(exec);
    const std::size_t i = programWord(words);
    if (i >= words.size()) return false;
    if (isFlatpakRun(words, i)) return true;
    return std::all_of(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end(),
                       [](const std::string& w) { return w.size() == 2 && w[0] == '%'; });
}

}  // namespace

std::string execProgram(std::string_view exec) {
    const std::vector<std::string> words = execWords(exec);
    const std::size_t i = programWord(words);
    if (i >= words.size()) return {};
    if (isFlatpakRun(words, i)) {
        constexpr std::string_view command = "--command=";
        for (std::size_t k = i + 2; k < words.size(); ++k) {
            if (words[k].starts_with(command)) return words[k].substr(command.size());
        }
    }
    return words[i];
}

std::optional<std::string> flatpakApplicationID(std::string_view info) {
    bool inApplication = false;
    while (!info.empty()) {
        const auto end = info.find('\n');
        std::string_view line = info.substr(0, end);
        info = end == std::string_view::npos ? std::string_view{} : info.substr(end + 1);
        if (line.starts_with('[')) {
            inApplication = line == "[Application]";
        } else if (inApplication && line.starts_with("name=")) {
            line.remove_prefix(5);
            if (!line.empty()) return std::string(line);
        }
    }
    return std::nullopt;
}

std::optional<Resolved> resolve(const Clues& clues, std::span<const Entry> entries) {
    if (auto found = declared(clues.applicationID, entries)) return found;
    if (auto found = declared(clues.flatpakID, entries)) return found;
    if (auto found = byWindowClass(clues, entries)) return found;
    if (clues.executable) {
        if (auto found = byProgram(*clues.executable, entries)) return found;
    }
    if (clues.programName && !clues.programName->empty()) {
        if (auto found = byProgram(*clues.programName, entries)) return found;
        Clues asClass;
        asClass.wmClassClass = clues.programName;
        if (auto found = byWindowClass(asClass, entries)) return found;
    }
    return std::nullopt;
}

std::string migratedIdentifier(std::string_view stored, std::span<const Entry> entries) {
    // Mapped until nothing changes, so that the next start maps the result to itself: a
    // key that moved at every start would hold the user's switch only every other start.
    // An installed id maps to itself, so the chain is short; the bound guards the tables.
    std::string id(stored);
    for (int step = 0; step < 4; ++step) {
        std::string next = migratedOnce(id, entries);
        if (next == id) break;
        id = std::move(next);
    }
    return id;
}

bool migrateStoredIdentifiers(MurvelSettings& settings, std::span<const Entry> entries) {
    const bool switches = migrateKeys(settings.appEnabledOverrides, entries);
    const bool voices = migrateKeys(settings.appPersonaPrompts, entries);
    return switches || voices;
}

}  // namespace murvel::DesktopAppIds
