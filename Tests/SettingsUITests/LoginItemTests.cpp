#include "SettingsUI/DesktopEntries.hpp"
#include "SettingsUI/LoginItem.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace murvel {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("murvel-login-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(XdgAutostartLoginItem, RegistersAndUnregisters) {
    TempDir dir;
    XdgAutostartLoginItem item(dir.path / "autostart", "/opt/murvel/bin/murvel");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    EXPECT_FALSE(item.registerItem());
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    const std::string text = readFile(item.entryFile());
    EXPECT_NE(text.find("Exec=\"/opt/murvel/bin/murvel\"\n"), std::string::npos);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(item.entryFile().string() + ".tmp"));

    // The user switched it off in the desktop's startup settings.
    writeFile(item.entryFile(), text + "Hidden=true\n");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    EXPECT_FALSE(item.unregisterItem());
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    EXPECT_FALSE(item.unregisterItem());  // already gone: fine

    XdgAutostartLoginItem nowhere(dir.path / "autostart", "");
    EXPECT_EQ(nowhere.status(), LoginItemStatus::notFound);
    EXPECT_TRUE(nowhere.registerItem());
}

TEST(XdgAutostartLoginItem, ExecQuotingKeepsThePathOneArgument) {
    struct Case {
        const char* path;
        std::optional<std::string> exec;
    } cases[] = {
        {"/usr/bin/murvel", "\"/usr/bin/murvel\""},
        {"/home/a b/murvel", "\"/home/a b/murvel\""},
        {"/x/\"; rm -rf ~; \"", "\"/x/\\\\\"; rm -rf ~; \\\\\"\""},
        {"/x/$HOME/`id`", "\"/x/\\\\$HOME/\\\\`id\\\\`\""},
        {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
        {"/x/100%u", "\"/x/100%%u\""},
        {"relative/murvel", std::nullopt},
        {"/x/new\nline", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(XdgAutostartLoginItem::quotedExec(c.path), c.exec) << c.path;

    TempDir dir;
    XdgAutostartLoginItem item(dir.path, "/x/new\nline");
    EXPECT_TRUE(item.registerItem());
    EXPECT_FALSE(fs::exists(item.entryFile()));
}

TEST(DesktopEntries, ScanFollowsTheXdgRules) {
    TempDir dir;
    const fs::path user = dir.path / "user", system = dir.path / "system";
    writeFile(user / "org.gnome.TextEditor.desktop", "[Desktop Entry]\nType=Application\nName=My Editor\nIcon=ed\n");
    writeFile(system / "org.gnome.TextEditor.desktop", "[Desktop Entry]\nType=Application\nName=Text Editor\n");
    writeFile(system / "kde" / "kate.desktop",
              "[Desktop Entry]\nName=Kate\nType=Application\n"
              "[Desktop Action new]\nName=New Window\n");
    writeFile(user / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Hidden\nNoDisplay=true\n");
    writeFile(system / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Shown below\n");
    writeFile(system / "link.desktop", "[Desktop Entry]\nType=Link\nName=A link\n");
    writeFile(system / "noname.desktop", "[Desktop Entry]\nType=Application\n");
    writeFile(system / "readme.txt", "[Desktop Entry]\nType=Application\nName=Not an entry\n");

    const auto apps = DesktopEntries::scan({user, system, dir.path / "missing"});
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0], (DesktopApplication{"kde-kate", "Kate", ""}));
    EXPECT_EQ(apps[1], (DesktopApplication{"org.gnome.TextEditor", "My Editor", "ed"}));
}

}  // namespace
}  // namespace murvel
