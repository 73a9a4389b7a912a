/*
 * Tests the small file and text helpers: atomic writing, durable renaming, base folders, hashing
 * and JSON quoting. File tests work in a temporary folder of their own and count its entries
 * afterwards, which reveals leftover temporary files. Folder tests change environment variables
 * through ScopedVariable, which puts the old values back at the end of a scope. Text tests compare
 * against fixed tables.
 */
#include "MurvelBase/AtomicFile.hpp"
#include "MurvelBase/BaseDirectories.hpp"
#include "MurvelBase/Error.hpp"
#include "MurvelBase/JsonString.hpp"
#include "MurvelBase/Sha256.hpp"

#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace murvel {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(AtomicFile, ReplacesContentsWithTheGivenModeAndLeavesNoTemporaryFile) {
    testing::TemporaryFolder folder;
    const fs::path file = folder / "data.json";
    writeFileAtomically(file, "first", 0600);
    // The second write passes another mode, and the file must end up with 0640 rather than keep
    // the 0600 of the file it replaces.
    writeFileAtomically(file, "second", 0640);
    EXPECT_EQ(read(file), "second");
    EXPECT_EQ(fileModeOr(file, 0), mode_t(0640));
    EXPECT_EQ(fileModeOr(folder / "absent", 0644), mode_t(0644));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

// Pieces of every size, empty ones and ones across the writer's 8 MB chunks among them, make one file.
TEST(AtomicFile, PiecesAreWrittenInOrderAsOneFile) {
    testing::TemporaryFolder folder;
    std::string big(std::size_t(9) << 20, 'b');
    // The marks sit 4093 bytes apart, an odd step that does not line up with chunks of a power of
    // two, so a swapped or repeated chunk would change the result.
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = char('a' + i % 26);
    // The pieces are views into big, which must therefore be complete by now and stay unchanged
    // until the write is done.
    std::vector<std::string_view> pieces{"head", "", big, "x", std::string_view(big).substr(0, 3 << 20), "tail"};
    std::string whole;
    for (auto p : pieces) whole += p;
    writeFileAtomically(folder / "file", pieces, 0600);
    EXPECT_EQ(read(folder / "file"), whole);
    EXPECT_EQ(fileModeOr(folder / "file", 0), mode_t(0600));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, AFailedWriteKeepsTheOldFileAndSaysWhere) {
    testing::TemporaryFolder folder;
    const fs::path file = folder / "kept";
    writeFileAtomically(file, "old");
    // A folder where the file should go cannot be replaced by a rename.
    fs::create_directories(folder / "blocked" / "inside");
    try {
        writeFileAtomically(folder / "blocked", "new");
        FAIL() << "a folder was replaced";
    } catch (const fs::filesystem_error& error) {
        // The error names the target the caller asked for, not the temporary file used on the way.
        EXPECT_EQ(error.path1(), folder / "blocked");
    }
    EXPECT_THROW(writeFileAtomically(folder / "missing" / "file", "x"), fs::filesystem_error);
    EXPECT_EQ(read(file), "old");
    // Just "kept" and "blocked" remain, so the failed writes left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
}

TEST(AtomicFile, RenameDurablyMovesAWrittenFile) {
    testing::TemporaryFolder folder;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is renamed.
    std::ofstream(folder / "part") << "bytes";
    renameDurably(folder / "part", folder / "whole");
    EXPECT_EQ(read(folder / "whole"), "bytes");
    EXPECT_FALSE(fs::exists(folder / "part"));
    EXPECT_THROW(renameDurably(folder / "part", folder / "again"), fs::filesystem_error);
}

// Sets or, given null, removes an environment variable until the scope ends. Nested objects for
// one name unwind in reverse order, so each restores what it found. The name is kept as a pointer
// and must outlive the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // The value is copied because the pointer from getenv may no longer be valid after the
        // setenv below.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(BaseDirectories, AbsoluteVariablesWinRelativeOnesAreIgnored) {
    // A fixed home makes the fallback paths in the table predictable on every machine.
    ScopedVariable home("HOME", "/home/someone");
    struct Case {
        const char* variable;
        fs::path (*folder)();
        const char* fallback;
    } cases[] = {{"XDG_CONFIG_HOME", BaseDirectories::configHome, "/home/someone/.config"},
                 {"XDG_DATA_HOME", BaseDirectories::dataHome, "/home/someone/.local/share"},
                 {"XDG_CACHE_HOME", BaseDirectories::cacheHome, "/home/someone/.cache"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        {
            ScopedVariable set(c.variable, "/elsewhere");
            EXPECT_EQ(c.folder(), "/elsewhere");
        }
        // A relative path, an empty value and an unset variable all lead to the same fallback
        // below HOME.
        for (const char* ignored : {"relative/dir", "", static_cast<const char*>(nullptr)}) {
            ScopedVariable set(c.variable, ignored);
            EXPECT_EQ(c.folder(), c.fallback);
        }
    }
    ScopedVariable data("XDG_DATA_HOME", "/data");
    EXPECT_EQ(BaseDirectories::murvelData(), "/data/Murvel");
}

TEST(BaseDirectories, WithoutHomeTheAccountsFolderIsUsed) {
    ScopedVariable home("HOME", nullptr);
    ScopedVariable config("XDG_CONFIG_HOME", nullptr);
    // The password database names a home folder for the test account; it is absolute either way.
    try {
        EXPECT_TRUE(BaseDirectories::home().is_absolute());
        EXPECT_EQ(BaseDirectories::configHome(), BaseDirectories::home() / ".config");
    } catch (const Error& error) {
        // Where no home folder can be found, the error has to mention the variable that would
        // help.
        EXPECT_NE(std::string(error.what()).find("HOME"), std::string::npos);
    }
    ScopedVariable relative("HOME", "not/absolute");
    EXPECT_NE(BaseDirectories::home(), "not/absolute");
}

TEST(Sha256, HexOfBytesAndOfAFileAgree) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    testing::TemporaryFolder folder;
    const std::string big(3 << 20, 'x');  // more than one read chunk
    std::ofstream(folder / "big", std::ios::binary) << big;
    EXPECT_EQ(sha256HexOfFile(folder / "big"), sha256Hex(big));
    EXPECT_THROW(sha256HexOfFile(folder / "absent"), fs::filesystem_error);
}

TEST(JsonString, EscapesLikeTheUsualWritersAndRepairsBrokenUtf8) {
    struct Case {
        std::string text, quoted;
    } cases[] = {
        {"plain / text", "\"plain / text\""},
        {"\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},          // one U+FFFD per bad byte
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate is not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(jsonQuoted(c.text), c.quoted);
        // Checks the table itself: each expected text must be valid JSON. With exceptions turned
        // off, a parse failure comes back as a discarded value.
        EXPECT_FALSE(nlohmann::json::parse(c.quoted, nullptr, false).is_discarded());
    }
}

}  // namespace
}  // namespace murvel
