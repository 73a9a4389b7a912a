/*
 * Checks on the real file system how the data directory is read from the environment, that an
 * atomic write leaves one complete file, and that failures surface as filesystem_error.
 */
#include "MurvelStore/SystemFileManager.hpp"

#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace murvel {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

TEST(SystemFileManager, UserDataDirectoryIsAnAbsoluteXdgDataHome) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied into a string because the setenv calls below may invalidate the pointer from getenv.
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    SystemFileManager files;

    setenv("XDG_DATA_HOME", "/somewhere/data", 1);
    EXPECT_EQ(files.userDataDirectory(), fs::path("/somewhere/data"));
    // A relative value counts as unset, since it would depend on the working directory.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(files.userDataDirectory(), std::nullopt);
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(files.userDataDirectory(), std::nullopt);

    // If the variable was unset to begin with, the unsetenv above has already restored that.
    if (restore) setenv("XDG_DATA_HOME", restore->c_str(), 1);
}

TEST(SystemFileManager, AtomicWriteReplacesTheWholeFile) {
    TemporaryFolder scratch;
    SystemFileManager files;
    const fs::path path = scratch.path() / "entry.bin";
    files.writeAtomically(path, Bytes(1000, 1));
    // Going from 1000 bytes to 2 would expose old bytes left behind the new ones.
    files.writeAtomically(path, Bytes{9, 8});
    EXPECT_EQ(files.contents(path), (Bytes{9, 8}));
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), {}), 1);
}

TEST(SystemFileManager, FailuresAreFilesystemErrors) {
    TemporaryFolder scratch;
    SystemFileManager files;
    const fs::path blocker = scratch.path() / "file";
    std::ofstream(blocker) << "x";
    EXPECT_THROW(files.contents(scratch.path() / "missing"), fs::filesystem_error);
    EXPECT_THROW(files.writeAtomically(blocker / "entry.bin", Bytes{1}), fs::filesystem_error);
    // A write does not create missing parents; the caller must do that first.
    EXPECT_THROW(files.writeAtomically(scratch.path() / "missing" / "entry.bin", Bytes{1}), fs::filesystem_error);
    EXPECT_THROW(files.createDirectory(blocker), fs::filesystem_error);
}

}  // namespace
}  // namespace murvel
