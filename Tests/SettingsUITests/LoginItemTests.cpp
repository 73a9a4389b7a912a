#include "ModelRuntime/ModelSelection.hpp"
#include "MurvelCore/DesktopEntries.hpp"
#include "SettingsUI/LoginItem.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <sstream>
#include <vector>

#include <unistd.h>

namespace murvel {
namespace {

namespace fs = std::filesystem;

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
    const testing::TemporaryFolder dir("murvel-login");
    XdgAutostartLoginItem item(dir / "autostart", "/opt/murvel/bin/murvel");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    EXPECT_FALSE(item.registerItem());
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    const std::string text = readFile(item.entryFile());
    // The process started at login knows it, so it downloads nothing unasked.
    EXPECT_NE(text.find("Exec=env MURVEL_AT_LOGIN=1 \"/opt/murvel/bin/murvel\"\n"), std::string::npos);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    // No temporary file is left beside the entry.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir / "autostart")) entries.push_back(entry.path());
    EXPECT_EQ(entries, std::vector<fs::path>{item.entryFile()});

    // The user switched it off in the desktop's startup settings.
    writeFile(item.entryFile(), text + "Hidden=true\n");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    EXPECT_FALSE(item.unregisterItem());
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    EXPECT_FALSE(item.unregisterItem());  // already gone: fine

    XdgAutostartLoginItem nowhere(dir / "autostart", "");
    EXPECT_EQ(nowhere.status(), LoginItemStatus::notFound);
    EXPECT_TRUE(nowhere.registerItem());
}

// Launch at login starts what the user runs now: a pinned model stays pinned; an id
// that is not a repository id pins nothing, so it never reaches the line.
TEST(XdgAutostartLoginItem, TheEntryStartsThePinnedModel) {
    struct Case {
        std::optional<std::string> pinned;
        const char* exec;
    };
    const Case cases[] = {
        {std::nullopt, "Exec=env MURVEL_AT_LOGIN=1 \"/opt/m/murvel\"\n"},
        {"local/tiny-qwen2-4bit", "Exec=env MURVEL_AT_LOGIN=1 MURVEL_MODEL_ID=local/tiny-qwen2-4bit \"/opt/m/murvel\"\n"},
        {"x; rm -rf ~", "Exec=env MURVEL_AT_LOGIN=1 \"/opt/m/murvel\"\n"},
    };
    for (const Case& c : cases) {
        const auto text = XdgAutostartLoginItem::entryText("/opt/m/murvel", ModelSelection::pinnedModel(c.pinned));
        ASSERT_TRUE(text);
        EXPECT_NE(text->find(c.exec), std::string::npos) << *text;
    }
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

    const testing::TemporaryFolder dir("murvel-login");
    XdgAutostartLoginItem item(dir.path(), "/x/new\nline");
    EXPECT_TRUE(item.registerItem());
    EXPECT_FALSE(fs::exists(item.entryFile()));
}

TEST(XdgAutostartLoginItem, RegisteringPlacesItsIconAndAnUnwritableIconKeepsTheEntry) {
    const testing::TemporaryFolder dir("murvel-login-icon");
    const fs::path icon = dir / "data" / "icons" / "hicolor" / "scalable" / "apps" / "murvel.svg";
    XdgAutostartLoginItem item(dir / "autostart", "/opt/murvel/bin/murvel");
    item.setIcon(icon, "<svg/>");
    EXPECT_FALSE(item.registerItem());
    EXPECT_EQ(readFile(icon), "<svg/>");
    EXPECT_NE(readFile(item.entryFile()).find("Icon=murvel\n"), std::string::npos);

    // A file where the icon folder should be: the icon cannot be placed, the entry still is.
    writeFile(dir / "blocked", "not a folder");
    XdgAutostartLoginItem blocked(dir / "autostart2", "/opt/murvel/bin/murvel");
    blocked.setIcon(dir / "blocked" / "murvel.svg", "<svg/>");
    EXPECT_FALSE(blocked.registerItem());
    EXPECT_EQ(blocked.status(), LoginItemStatus::enabled);
}

// The XDG folders without a usable HOME: never a folder relative to the working
// directory. The account's home from the password database stands in.
TEST(XdgAutostartLoginItem, WithoutHomeTheFoldersStayAbsolute) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    } saved[] = {{"HOME", {}}, {"XDG_CONFIG_HOME", {}}, {"XDG_DATA_HOME", {}}};
    for (auto& s : saved) {
        if (const char* v = std::getenv(s.name)) s.value = v;
        ::unsetenv(s.name);
    }
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    const fs::path autostart = XdgAutostartLoginItem::userAutostartDirectory();
    const auto folders = DesktopEntries::applicationDirectories();
    for (const auto& s : saved) s.value ? (void)::setenv(s.name, s.value->c_str(), 1) : (void)::unsetenv(s.name);

    // An account without any home folder gets no folder at all, and registering says why.
    if (autostart.empty()) {
        XdgAutostartLoginItem item(autostart, "/usr/bin/murvel");
        EXPECT_TRUE(item.entryFile().empty());
        ASSERT_TRUE(item.registerItem().has_value());
        EXPECT_NE(item.registerItem()->find("home folder"), std::string::npos);
        EXPECT_FALSE(item.unregisterItem().has_value());
    } else {
        EXPECT_TRUE(autostart.is_absolute()) << autostart;
        EXPECT_EQ(autostart.filename(), "autostart");
    }
    for (const auto& folder : folders) EXPECT_TRUE(folder.is_absolute()) << folder;
}

// The entry starts the copy that turned it on, wherever that copy is installed, and places
// its icon in the user's theme.
TEST(XdgAutostartLoginItem, TheUsersEntryStartsTheRunningProgram) {
    const testing::TemporaryFolder dir("murvel-login-self");
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    } saved[] = {{"XDG_CONFIG_HOME", {}}, {"XDG_DATA_HOME", {}}};
    for (auto& v : saved)
        if (const char* value = std::getenv(v.name)) v.value = value;
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    XdgAutostartLoginItem item = XdgAutostartLoginItem::forCurrentUser();
    const auto failure = item.registerItem();
    for (const auto& v : saved) v.value ? (void)::setenv(v.name, v.value->c_str(), 1) : (void)::unsetenv(v.name);
    ASSERT_FALSE(failure.has_value()) << *failure;

    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(item.entryFile(), dir.path() / "config" / "autostart" / "murvel.desktop");
    EXPECT_NE(readFile(item.entryFile()).find("\nExec=env MURVEL_AT_LOGIN=1 \"" + self.string() + "\"\n"),
              std::string::npos)
        << readFile(item.entryFile());
    EXPECT_TRUE(fs::exists(dir.path() / "data" / "icons" / "hicolor" / "scalable" / "apps" / "murvel.svg"));
}

}  // namespace
}  // namespace murvel
