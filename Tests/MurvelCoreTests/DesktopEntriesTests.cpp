#include "MurvelCore/DesktopEntries.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace murvel {
namespace {

namespace fs = std::filesystem;
using DesktopAppIds::Entry;

// An ofstream does not create folders, so that comes first. The temporary stream closes at the end
// of its statement, which puts the text on disk before the scan reads it.
void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Programs named "missing…" are not installed; every other one is.
bool fakeInstalled(std::string_view program) {
    // The second prefix covers Exec lines with an absolute path, such as /opt/missing/bin/stale.
    return !program.starts_with("missing") && !program.starts_with("/opt/missing");
}

TEST(DesktopEntries, ScanFollowsTheXdgRules) {
    const testing::TemporaryFolder dir("murvel-entries");
    const fs::path user = dir / "user", system = dir / "system";
    const std::string head = "[Desktop Entry]\nType=Application\n";
    writeFile(user / "org.gnome.TextEditor.desktop", head + "Name=My Editor\nIcon=ed\n");
    writeFile(system / "org.gnome.TextEditor.desktop", head + "Name=Text Editor\n");  // the user's copy wins
    // The subfolder becomes part of the id, kde-kate. The action's Name must not replace the
    // entry's own.
    writeFile(system / "kde" / "kate.desktop",
              "[Desktop Entry]\nName=Kate\nType=Application\nExec=kate %U\n[Desktop Action new]\nName=New Window\n");
    // Hidden deletes the id, here and in the later folders.
    writeFile(user / "deleted.desktop", head + "Name=Deleted\nHidden=true\n");
    writeFile(system / "deleted.desktop", head + "Name=Shown below\n");
    // NoDisplay keeps it, marked: a window may still belong to it.
    writeFile(system / "handler.desktop", head + "Name=Handler\nNoDisplay=true\nExec=handler\nStartupWMClass=Hd\n");
    // A package removed with its entry left behind.
    writeFile(user / "stale.desktop", head + "Name=Stale\nExec=/opt/missing/bin/stale\n");
    // This copy's program counts as installed, yet the id is missing from the result: the user's
    // stale copy still hides it.
    writeFile(system / "stale.desktop", head + "Name=Stale system copy\nExec=stale\n");
    // TryExec alone rules the entry out, since try itself counts as installed.
    writeFile(system / "tryexec.desktop", head + "Name=Try\nTryExec=missing-try\nExec=try\n");
    writeFile(system / "link.desktop", "[Desktop Entry]\nType=Link\nName=A link\n");
    writeFile(system / "noname.desktop", head);
    writeFile(system / "readme.txt", head + "Name=Not an entry\n");

    // The last folder does not exist, which must not disturb the scan.
    const auto apps = DesktopEntries::scan({user, system, dir / "missing"}, {}, fakeInstalled);
    // Guards the indexing below. The expected order is not that of the folders: the user's editor
    // comes last.
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0], (Entry{.id = "handler", .name = "Handler", .startupWMClass = "Hd", .exec = "handler", .hidden = true}));
    EXPECT_EQ(apps[1], (Entry{.id = "kde-kate", .name = "Kate", .exec = "kate %U"}));
    EXPECT_EQ(apps[2], (Entry{.id = "org.gnome.TextEditor", .name = "My Editor", .icon = "ed"}));
}

TEST(DesktopEntries, NameInTheUsersLanguage) {
    const std::string text = "[Desktop Entry]\nType=Application\nName[de]=Texteditor\nName=Text Editor\n"
                             "Name[de_AT]=Texteditor (AT)\nName[fr]=\nName[sr@latin]=Uređivač\n";
    struct Case {
        const char* language;
        const char* locale;
        std::string name;
    };
    const Case cases[] = {
        {nullptr, "de_DE.UTF-8", "Texteditor"},
        {nullptr, "de_AT.UTF-8", "Texteditor (AT)"},
        {nullptr, "sr_RS.UTF-8@latin", "Uređivač"},
        {nullptr, "fr_FR.UTF-8", "Text Editor"},  // an empty translation is none
        {"fr:de", "en_US.UTF-8", "Texteditor"},   // LANGUAGE first
        {"de", "C.UTF-8", "Text Editor"},         // and only beside a real locale
        {nullptr, nullptr, "Text Editor"},
    };
    for (const Case& c : cases) {
        // localeNames lists the names from most to least specific, and parse takes the first with
        // a translation that is not empty. With "fr:de" the French name is empty, so German is
        // used.
        const auto locales = DesktopEntries::localeNames(c.language, c.locale);
        const auto entry = DesktopEntries::parse("ed", text, locales, fakeInstalled);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->name, c.name) << (c.language ? c.language : "-") << " " << (c.locale ? c.locale : "-");
    }
    // The encoding is dropped, and the territory is given up before the modifier.
    EXPECT_EQ(DesktopEntries::localeNames(nullptr, "sr_RS.UTF-8@latin"),
              (std::vector<std::string>{"sr_RS@latin", "sr_RS", "sr@latin", "sr"}));
}

TEST(DesktopEntries, ProgramsOnThePathOrByAbsolutePath) {
    EXPECT_TRUE(DesktopEntries::programInstalled("sh"));
    EXPECT_TRUE(DesktopEntries::programInstalled("/bin/sh"));
    EXPECT_FALSE(DesktopEntries::programInstalled("murvel-no-such-program"));
    EXPECT_FALSE(DesktopEntries::programInstalled("/etc/passwd"));  // not executable
    EXPECT_FALSE(DesktopEntries::programInstalled("bin/sh"));       // relative to nothing
    EXPECT_FALSE(DesktopEntries::programInstalled(""));
}

}  // namespace
}  // namespace murvel
