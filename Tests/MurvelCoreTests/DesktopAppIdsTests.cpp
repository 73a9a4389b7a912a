/*
 * Checks how clues about the focused window lead to the id of an installed desktop entry, and how
 * settings stored under other names are moved to that id. The tests pass the installed entries in
 * as a list, so nothing depends on the machine. Resolving and migrating have to agree on the
 * spelling, because the policy and the persona prompt are looked up under the resolved id. The
 * later tests therefore follow a stored value through migration, a second start and the lookup.
 */
#include "MurvelCore/DesktopAppIds.hpp"

#include "MurvelCore/AppPolicyStore.hpp"
#include "MurvelCore/MurvelSettings.hpp"
#include "MurvelCore/PersonaPrompt.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace murvel {
namespace {

using DesktopAppIds::Clues;
using DesktopAppIds::Entry;

// A small desktop: distribution entries, a Flatpak export, a StartupWMClass
// that differs from the file name, a hidden handler sharing a program, and a
// settings entry that starts the editor's program with an option, listed first.
const std::vector<Entry>& entries() {
    // The fields are id, name, startupWMClass, exec and hidden. Order matters: code-url-handler
    // stands before code just as the settings entry stands before kwrite, so taking the first
    // match would fail the tests. Being static, the list outlives the returned reference.
    static const std::vector<Entry> e = {
        {"org.gnome.gedit", "Text Editor", "", "gedit %U", false},
        {"org.gnome.TextEditor", "Text Editor", "", "gnome-text-editor %U", false},
        {"org.kde.kwrite-settings", "KWrite Settings", "", "kwrite --settings", false},
        {"org.kde.kwrite", "KWrite", "", "kwrite %U", false},
        {"mousepad", "Mousepad", "", "mousepad %U", false},
        {"code-url-handler", "Visual Studio Code - URL Handler", "Code", "/usr/share/code/code --open-url %U", true},
        {"code", "Visual Studio Code", "Code", "/usr/share/code/code %F", false},
        {"org.keepassxc.KeePassXC", "KeePassXC", "keepassxc", "keepassxc %f", false},
        {"com.bitwarden.desktop", "Bitwarden", "",
         "/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=bitwarden com.bitwarden.desktop", false},
        {"featherpad", "FeatherPad", "", "env QT_SCALE_FACTOR=1 \"/opt/feather pad/featherpad\" %U", false},
    };
    return e;
}

// Null stands for a clue that was not found and becomes nullopt, which is not the same as an empty
// string. The test is needed because a std::string cannot be built from a null pointer.
std::optional<std::string> text(const char* value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// All six parameters have the same type, so swapping two of them still compiles and merely tests
// another clue.
Clues clues(const char* applicationID, const char* flatpakID, const char* wmClassClass, const char* wmClassInstance,
            const char* executable, const char* programName) {
    Clues c;
    c.applicationID = text(applicationID);
    c.flatpakID = text(flatpakID);
    c.wmClassClass = text(wmClassClass);
    c.wmClassInstance = text(wmClassInstance);
    c.executable = text(executable);
    c.programName = text(programName);
    return c;
}

// The text in what is printed on failure, and an id of nullopt means that resolve must find
// nothing.
struct Case {
    const char* what;
    Clues clues;
    std::optional<std::string> id;
};

TEST(DesktopAppIds, ResolvesTheFocusedApplicationFromTheBestClue) {
    // Several rows carry clues that disagree, to pin which one wins: org.kde.kwrite as application
    // id beats the WM_CLASS mousepad. An application id is returned even with no entry behind it,
    // whereas an unknown window class, executable and program name give no result. Linux appends "
    // (deleted)" to the executable link of a running program whose file was replaced, so that
    // ending must be ignored for an updated application to keep its id.
    const std::vector<Case> cases = {
        {"GTK application id", clues("org.gnome.gedit", nullptr, "Gedit", nullptr, nullptr, nullptr), "org.gnome.gedit"},
        {"GTK application id in other letter case takes the entry's spelling",
         clues("org.gnome.texteditor", nullptr, nullptr, nullptr, nullptr, nullptr),
         "org.gnome.TextEditor"},
        {"an application id with no entry is still the id", clues("org.example.Notes", nullptr, nullptr, nullptr, nullptr, nullptr), "org.example.Notes"},
        {"the application id wins over WM_CLASS", clues("org.kde.kwrite", nullptr, "mousepad", nullptr, nullptr, nullptr),
         "org.kde.kwrite"},
        {"Flatpak id", clues(nullptr, "com.bitwarden.desktop", nullptr, nullptr, "/app/bin/bitwarden", nullptr),
         "com.bitwarden.desktop"},
        {"WM_CLASS against StartupWMClass, visible entry first", clues(nullptr, nullptr, "Code", "code", nullptr, nullptr),
         "code"},
        {"WM_CLASS against StartupWMClass, letter case aside", clues(nullptr, nullptr, "KeePassXC", nullptr, nullptr, nullptr), "org.keepassxc.KeePassXC"},
        {"WM_CLASS against the file name", clues(nullptr, nullptr, "Mousepad", "mousepad", nullptr, nullptr), "mousepad"},
        {"WM_CLASS instance when the class names nothing", clues(nullptr, nullptr, "Xfce", "mousepad", nullptr, nullptr),
         "mousepad"},
        {"a Flatpak's WM_CLASS is its id", clues(nullptr, nullptr, "org.kde.KWrite", nullptr, nullptr, nullptr), "org.kde.kwrite"},
        {"exe against Exec's program", clues(nullptr, nullptr, "Gnome-text-editor", nullptr, "/usr/bin/gnome-text-editor", nullptr),
         "org.gnome.TextEditor"},
        {"exe against an absolute, quoted Exec behind env",
         clues(nullptr, nullptr, nullptr, nullptr, "/opt/feather pad/featherpad", nullptr),
         "featherpad"},
        {"exe of a replaced file", clues(nullptr, nullptr, nullptr, nullptr, "/usr/bin/kwrite (deleted)", nullptr), "org.kde.kwrite"},
        {"exe inside a Flatpak sandbox against --command", clues(nullptr, nullptr, nullptr, nullptr, "/app/bin/bitwarden", nullptr),
         "com.bitwarden.desktop"},
        {"the program name last", clues(nullptr, nullptr, nullptr, nullptr, nullptr, "gedit"), "org.gnome.gedit"},
        {"the entry that starts the program plainly, not its settings",
         clues(nullptr, nullptr, nullptr, nullptr, "/usr/bin/kwrite", "kwrite"), "org.kde.kwrite"},
        {"nothing found", clues(nullptr, nullptr, "Unknown", nullptr, "/usr/bin/unknown", "unknown"),
         std::nullopt},
        {"no clue at all", Clues{}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = DesktopAppIds::resolve(c.clues, entries());
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id) << c.what;
    }
    // The entry's name comes back with its id. Both kwrite entries start the same program, so this
    // also shows that the settings entry was passed over.
    EXPECT_EQ(DesktopAppIds::resolve(clues(nullptr, nullptr, nullptr, nullptr, nullptr, "kwrite"), entries())->name, "KWrite");
}

TEST(DesktopAppIds, ReadsExecLinesAndSandboxInfo) {
    // env, its option and the assignments are skipped, which leaves foo as the first word that
    // names a program.
    EXPECT_EQ(DesktopAppIds::execProgram("env -i A=1 B=2 foo --bar"), "foo");
    // Unlike env, flatpak is not looked through: the launcher itself is the answer. The Bitwarden
    // entry therefore has to be matched by its id or its --command value.
    EXPECT_EQ(DesktopAppIds::execProgram("flatpak run org.example.App"), "flatpak");
    // Unescaped, the line is two blanks, then "/a b/c\"d" and x. The quotes keep the blank inside
    // the path, and the escaped quote becomes part of it.
    EXPECT_EQ(DesktopAppIds::execProgram("  \"/a b/c\\\"d\" x"), "/a b/c\"d");
    EXPECT_EQ(DesktopAppIds::execProgram(""), "");
    // One suffix is removed and no more, because this id itself ends in .desktop.
    EXPECT_EQ(DesktopAppIds::withoutDesktopSuffix("com.bitwarden.desktop.desktop"), "com.bitwarden.desktop");
    // A bare suffix stays as it is, so the result does not become an empty id.
    EXPECT_EQ(DesktopAppIds::withoutDesktopSuffix(".desktop"), ".desktop");
    // Both sections have a name key, and the one under [Application] counts. Taking the first
    // would return x.
    EXPECT_EQ(DesktopAppIds::flatpakApplicationID("[Instance]\nname=x\n[Application]\nruntime=r\nname=org.a.B\n"),
              "org.a.B");
    EXPECT_EQ(DesktopAppIds::flatpakApplicationID("[Runtime]\nname=org.r\n"), std::nullopt);
}

TEST(DesktopAppIds, CarriesEarlierIdentifiersOverAndLosesNone) {
    const struct {
        const char* stored;
        const char* now;
    } cases[] = {
        {"org.keepassxc.keepassxc", "org.keepassxc.KeePassXC"},  // an earlier table's id, installed spelling
        {"com.tinyspeck.slackmacgap", "com.slack.Slack"},        // not installed: the table's first spelling
        {"com.microsoft.VSCode", "code"},                        // installed as the distribution's package
        {"gedit", "org.gnome.gedit"},                            // accessibility application name
        {"gnome-text-editor", "org.gnome.TextEditor"},           // program name
        {"KWrite", "org.kde.kwrite"},                            // display name
        {"ORG.GNOME.GEDIT", "org.gnome.gedit"},                  // letter case
        {"mousepad", "mousepad"},                                // already a desktop id
        {"org.example.Gone", "org.example.Gone"},                // unknown: kept as it is
    };
    // The result is a plain string, not an optional: an identifier that matches nothing comes back
    // unchanged, so its stored value keeps a key.
    for (const auto& c : cases) EXPECT_EQ(DesktopAppIds::migratedIdentifier(c.stored, entries()), c.now) << c.stored;

    MurvelSettings settings;
    // One key to be mapped by application name, one that is unknown, and one in another spelling
    // of an installed id.
    settings.appEnabledOverrides = {{"gedit", false}, {"org.example.Gone", true}, {"org.keepassxc.keepassxc", true}};
    // Both names stored: the value under the desktop id is the one App Settings showed.
    settings.appPersonaPrompts = {{"gnome-text-editor", "old voice"}, {"org.gnome.TextEditor", "new voice"},
                                  {"kwrite", "terse"}};
    // True means that at least one key changed; the second call below has to return false.
    EXPECT_TRUE(DesktopAppIds::migrateStoredIdentifiers(settings, entries()));
    EXPECT_EQ(settings.appEnabledOverrides, (std::map<std::string, bool>{{"org.example.Gone", true},
                                                                        {"org.gnome.gedit", false},
                                                                        {"org.keepassxc.KeePassXC", true}}));
    // Three stored prompts become two, because two keys map to org.gnome.TextEditor. A std::map
    // visits gnome-text-editor first, so keeping whichever value arrives first would wrongly keep
    // "old voice".
    EXPECT_EQ(settings.appPersonaPrompts, (std::map<std::string, std::string>{{"org.gnome.TextEditor", "new voice"},
                                                                             {"org.kde.kwrite", "terse"}}));
    // Once mapped, a second load changes nothing and keeps every value.
    const MurvelSettings mapped = settings;
    EXPECT_FALSE(DesktopAppIds::migrateStoredIdentifiers(settings, entries()));
    EXPECT_EQ(settings, mapped);
    // The switch reaches the policy under the id the pipeline now resolves.
    EXPECT_FALSE(settings.makePolicyStore().policy(std::string("org.gnome.gedit")).enabled);
    // The stored true has to be found under the new spelling, since password managers are off
    // without it.
    EXPECT_TRUE(settings.makePolicyStore().policy(std::string("org.keepassxc.KeePassXC")).enabled);
}

// Editions installed under another spelling than the tables' first: the key is the
// installed id from the first start on, and the next start leaves the file alone.
TEST(DesktopAppIds, StoredIdentifiersSettleOnTheInstalledIdAtTheFirstStart) {
    // Here the installed ids are the spellings that differ from the tables, so mapping to a
    // table's spelling instead of the installed one would fail.
    const std::vector<Entry> installed = {
        {"org.keepassxc.keepassxc", "KeePassXC", "keepassxc", "keepassxc %f", false},
        {"LastPass", "LastPass", "", "/opt/LastPass/lastpass %U", false},
    };
    const struct {
        // What the settings hold before and after the first migration. Each row has a single key,
        // which also labels its failures.
        std::map<std::string, bool> stored;
        std::map<std::string, bool> mapped;
    } cases[] = {
        {{{"org.keepassxc.KeePassXC", false}}, {{"org.keepassxc.keepassxc", false}}},  // the tables' spelling
        {{{"org.keepassxc.keepassxc", false}}, {{"org.keepassxc.keepassxc", false}}},  // an earlier build's
        {{{"keepassxc", false}}, {{"org.keepassxc.keepassxc", false}}},
        {{{"com.lastpass.LastPass", false}}, {{"LastPass", false}}},
        {{{"lastpass", false}}, {{"LastPass", false}}},
    };
    for (const auto& c : cases) {
        MurvelSettings settings;
        settings.appEnabledOverrides = c.stored;
        // The return value is not checked here, because the second row is already settled and has
        // nothing to map, while the others do.
        DesktopAppIds::migrateStoredIdentifiers(settings, installed);
        EXPECT_EQ(settings.appEnabledOverrides, c.mapped) << c.stored.begin()->first;
        // The second start: nothing to map, nothing rewritten.
        EXPECT_FALSE(DesktopAppIds::migrateStoredIdentifiers(settings, installed)) << c.stored.begin()->first;
        EXPECT_EQ(settings.appEnabledOverrides, c.mapped) << c.stored.begin()->first;
    }
}

// A password manager is off by default however its install spells its id, and
// what the user stored under another spelling reaches it, from a settings file
// of any earlier build.
TEST(DesktopAppIds, PasswordManagersAreOffUnderEverySpellingOfTheirInstall) {
    // Each row is a machine with one password manager installed, the clues its window gives, and a
    // different spelling under which settings were stored.
    const struct {
        Entry installed;
        Clues focused;
        const char* storedAs;  // a key of an earlier settings file
    } cases[] = {
        {{"org.keepassxc.KeePassXC", "KeePassXC", "keepassxc", "keepassxc %f", false},
         clues("org.keepassxc.KeePassXC", nullptr, "KeePassXC", nullptr, nullptr, nullptr), "org.keepassxc.keepassxc"},
        {{"org.keepassxc.keepassxc", "KeePassXC", "keepassxc", "keepassxc %f", false},
         clues(nullptr, nullptr, "KeePassXC", "keepassxc", "/usr/bin/keepassxc", nullptr), "org.keepassxc.KeePassXC"},
        {{"LastPass", "LastPass", "", "/opt/LastPass/lastpass %U", false},
         clues(nullptr, nullptr, "LastPass", "lastpass", "/opt/LastPass/lastpass", nullptr), "lastpass"},
        {{"Bitwarden", "Bitwarden", "", "/opt/Bitwarden/bitwarden %U", false},
         clues(nullptr, nullptr, "Bitwarden", "bitwarden", "/opt/Bitwarden/bitwarden", nullptr), "bitwarden"},
    };
    for (const auto& c : cases) {
        const std::vector<Entry> installed = {c.installed};
        const auto resolved = DesktopAppIds::resolve(c.focused, installed);
        // Guards the dereferences below; a failure here ends the whole test, not just this row.
        ASSERT_TRUE(resolved) << c.installed.id;
        EXPECT_EQ(resolved->id, c.installed.id);
        const std::optional<std::string> id = resolved->id;
        // This store is built without any user settings, so the result is the default for the id.
        // It is off although the second argument is true.
        EXPECT_FALSE(AppPolicyStore({}, true).policy(id).enabled) << c.installed.id;

        // The switch and the voice stored under the other spelling, read as stored and after the
        // first start's mapping.
        MurvelSettings settings;
        // The stored value is true because the default is off: a lookup that missed the other
        // spelling would return false and be noticed.
        settings.appEnabledOverrides = {{c.storedAs, true}};
        settings.appPersonaPrompts = {{c.storedAs, "terse"}};
        // The first pass reads through the stored spelling, then the migration at the end of the
        // loop body moves the keys. The second pass reads the same values under the installed id.
        // In the first row the key goes from org.keepassxc.keepassxc to org.keepassxc.KeePassXC.
        for (int start = 0; start < 2; ++start) {
            EXPECT_TRUE(settings.makePolicyStore().policy(id).enabled) << c.installed.id << " start " << start;
            EXPECT_EQ(settings.appPersonaPrompt(id), "terse") << c.installed.id << " start " << start;
            DesktopAppIds::migrateStoredIdentifiers(settings, installed);
        }
        // Cleared under the installed spelling, the voice is gone under every spelling.
        settings.appPersonaPrompts = {{c.storedAs, "terse"}};
        // An empty prompt removes the entry. The map holds just the other spelling at this point,
        // so erasing the exact id alone would leave the old voice behind.
        settings.setAppPersonaPrompt("", *id);
        EXPECT_TRUE(settings.appPersonaPrompts.empty()) << c.installed.id;
    }
}

}  // namespace
}  // namespace murvel
