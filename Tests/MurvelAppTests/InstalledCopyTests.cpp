/*
 * Checks how a program's path is sorted into source build, packaged or otherwise installed, how
 * the program is read out of an IBus component file, and that the update texts suit each kind. The
 * classifier is handed its build folder and package list, so no real installation is needed, and
 * the files it reads are written to a temporary folder for each test. The component folder test
 * changes the process environment and puts it back. The last test asks about the running test
 * program itself, so it holds only when run from the build folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "MurvelApp/InstalledCopy.hpp"
#include "MurvelApp/Shell/ShellTexts.hpp"

namespace murvel {
namespace {

namespace fs = std::filesystem;
using InstalledCopy::Kind;

struct InstalledCopyTest : ::testing::Test {
    // The folder carries the name of the running test, so different tests that run at the same
    // time do not delete each other's files.
    fs::path dir = fs::temp_directory_path() /
                   ("murvel-installed-copy-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    void SetUp() override {
        // Clears what an interrupted earlier run may have left behind.
        fs::remove_all(dir);
        fs::create_directories(dir / "clone" / "build" / "bin");
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the next call reads it. Existing content is replaced.
        std::ofstream(file) << text;
    }
};

TEST_F(InstalledCopyTest, KindFollowsWhereTheProgramIs) {
    const fs::path build = dir / "clone" / "build";
    const fs::path list = dir / "murvel.list";
    write(list, "/.\n/usr\n/usr/bin\n/usr/bin/murvel\n/usr/share/ibus/component/murvel.xml\n");
    EXPECT_EQ(InstalledCopy::kindOf(build / "bin" / "murvel", build, list), Kind::sourceBuild);
    // The path has to be normalised before it is compared with the build folder.
    EXPECT_EQ(InstalledCopy::kindOf(build / "bin" / ".." / "bin" / "murvel", build, list), Kind::sourceBuild);
    EXPECT_EQ(InstalledCopy::kindOf("/usr/bin/murvel", build, list), Kind::packaged);
    EXPECT_EQ(InstalledCopy::kindOf("/usr/local/bin/murvel", build, list), Kind::installed);
    // A folder beside the build folder whose name begins alike is not in it.
    EXPECT_EQ(InstalledCopy::kindOf(dir / "clone" / "build-other" / "murvel", build, list), Kind::installed);
    // The path that counted as packaged above is merely installed once the list cannot be read.
    EXPECT_EQ(InstalledCopy::kindOf("/usr/bin/murvel", build, dir / "no-such.list"), Kind::installed);
}

TEST_F(InstalledCopyTest, ComponentProgramIsTheExecOfTheFirstFileFound) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> program;
    } cases[] = {
        {"plain", "<component><exec>/usr/bin/murvel --ibus</exec></component>", "/usr/bin/murvel"},
        {"quoted", "<component><exec> \"/opt/my murvel/murvel\" --ibus</exec></component>", "/opt/my murvel/murvel"},
        {"no exec", "<component><name>org.murvel.Murvel</name></component>", std::nullopt},
        {"empty exec", "<component><exec>  </exec></component>", std::nullopt},
        {"unclosed quote", "<component><exec>\"/usr/bin/murvel --ibus</exec></component>", std::nullopt},
        {"cut short", "<component><exec>/usr/bin/murvel", std::nullopt},
    };
    for (const Case& c : cases) {
        write(dir / "components" / "murvel.xml", c.text);
        // The first folder does not exist and must be skipped without ending the search.
        EXPECT_EQ(InstalledCopy::componentProgram({dir / "missing", dir / "components"}), c.program) << c.name;
    }
    EXPECT_EQ(InstalledCopy::componentProgram({dir / "missing"}), std::nullopt);
}

TEST_F(InstalledCopyTest, ComponentFoldersFollowTheDaemonsPath) {
    const char* old = std::getenv("IBUS_COMPONENT_PATH");
    // Copied at once, because later changes to the environment may invalidate the pointer. After
    // that, old only tells whether the variable was set.
    const std::string saved = old ? old : "";
    ::unsetenv("IBUS_COMPONENT_PATH");
    EXPECT_EQ(InstalledCopy::componentDirectories(), std::vector<fs::path>{"/usr/share/ibus/component"});
    ::setenv("IBUS_COMPONENT_PATH", "/a::/b/c:", 1);
    // Empty parts are dropped: "/a::/b/c:" leaves two folders.
    EXPECT_EQ(InstalledCopy::componentDirectories(), (std::vector<fs::path>{"/a", "/b/c"}));
    if (old)
        ::setenv("IBUS_COMPONENT_PATH", saved.c_str(), 1);
    else
        ::unsetenv("IBUS_COMPONENT_PATH");
}

// The tests run from a build folder: the clone's words; any other copy never sends the user to git.
TEST(InstalledCopyTexts, UpdateTextsSayHowThisCopyIsUpdated) {
    EXPECT_EQ(InstalledCopy::running(), Kind::sourceBuild);
    EXPECT_EQ(ShellTexts::updatesMenuTitle(Kind::sourceBuild),
              "Updates unavailable (built from source: git pull, then scripts/run)");
    for (Kind copy : {Kind::installed, Kind::packaged}) {
        EXPECT_EQ(ShellTexts::updatesMenuTitle(copy).find("git pull"), std::string::npos);
        EXPECT_EQ(ShellTexts::updatesLogMessage(copy).find("git pull"), std::string::npos);
        EXPECT_EQ(ShellTexts::updatesMenuTitle(copy).find("scripts/run"), std::string::npos);
    }
    EXPECT_NE(ShellTexts::updatesMenuTitle(Kind::packaged).find("package"), std::string::npos);
    EXPECT_NE(ShellTexts::updatesMenuTitle(Kind::installed).find("cmake --install"), std::string::npos);
}

}  // namespace
}  // namespace murvel
