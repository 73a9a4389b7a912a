/*
 * Pins down where the application's store lives, which secret holds its key, and how a wipe
 * removes both. The wipe tests run a real encrypted store on a temporary folder and hand the same
 * file manager and key provider to the wipe, so each side sees what the other did. Files go first
 * and the key second, and the two failure tests stop the wipe at each of these steps.
 */
#include "MurvelStore/PersonalizationStore.hpp"

#include "MurvelCore/Version.hpp"
#include "MurvelStore/StoreError.hpp"
#include "MurvelStore/SystemFileManager.hpp"
#include "RecordingKeyProvider.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace murvel {
namespace {

namespace fs = std::filesystem;
using testing::RecordingKeyProvider;
using testing::TemporaryFolder;

// The real file system with a chosen environment and, when asked, a failing removal.
class TestFileManager final : public FileManaging {
public:
    std::optional<fs::path> userDataDirectory() const override { return dataDirectory; }
    fs::path homeDirectory() const override { return home; }
    bool fileExists(const fs::path& path) const override { return real.fileExists(path); }
    void removeItem(const fs::path& path) override {
        if (failRemoval) {
            // Thrown before the real file system is touched, so the entries are still there for a
            // later read.
            throw fs::filesystem_error("remove", path, std::error_code(EBUSY, std::generic_category()));
        }
        real.removeItem(path);
    }
    void createDirectory(const fs::path& path) override { real.createDirectory(path); }
    Bytes contents(const fs::path& path) const override { return real.contents(path); }
    void writeAtomically(const fs::path& path, std::span<const std::uint8_t> bytes) override {
        real.writeAtomically(path, bytes);
    }

    std::optional<fs::path> dataDirectory;
    fs::path home = "/home/user";
    bool failRemoval = false;
    SystemFileManager real;
};

TEST(PersonalizationStore, DirectoryIsUnderTheUserDataDirectory) {
    TestFileManager files;
    // With no user data directory the path falls back to .local/share under home; once one is set,
    // it replaces that whole prefix.
    EXPECT_EQ(PersonalizationStore::directory(files), fs::path("/home/user/.local/share/Murvel/store"));
    files.dataDirectory = "/data/home";
    EXPECT_EQ(PersonalizationStore::directory(files), fs::path("/data/home/Murvel/store"));
}

TEST(PersonalizationStore, KeyProviderNamesTheApplicationsStoreKey) {
    const SecretServiceKeyProvider provider = PersonalizationStore::keyProvider();
    EXPECT_EQ(provider.service(), kApplicationIdentifier);
    EXPECT_EQ(provider.account(), "store.master-key");
}

// The fixture holds no store, because constructing one creates the directory, and one test needs a
// wipe where nothing was ever created.
struct WipeTest : ::testing::Test {
    TemporaryFolder scratch;
    std::shared_ptr<TestFileManager> files = std::make_shared<TestFileManager>();
    std::shared_ptr<RecordingKeyProvider> keys = std::make_shared<RecordingKeyProvider>();
    fs::path directory = scratch.path() / "Murvel" / "store";
};

TEST_F(WipeTest, RemovesEveryEntryAndTheKey) {
    FileEncryptedStore store(directory, keys, files);
    store.write({1, 2, 3}, "a");
    // Copied out now, since the wipe deletes the key that the last check compares against.
    const SymmetricKey old = *keys->inner.load();

    PersonalizationStore::wipe(directory, *keys, *files);
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_EQ(keys->inner.load(), std::nullopt);

    // The store lives on with a new key; nothing of the old data is left.
    EXPECT_EQ(store.read("a"), std::nullopt);
    // The same store object goes on after the wipe, so this write must create the directory again.
    store.write({4}, "b");
    EXPECT_EQ(store.read("b"), (Bytes{4}));
    EXPECT_NE(keys->inner.load(), old);
}

TEST_F(WipeTest, OfAStoreNeverUsedSucceeds) {
    EXPECT_NO_THROW(PersonalizationStore::wipe(directory, *keys, *files));
    // The key is deleted even when there is no directory, as a key can exist without any entries.
    EXPECT_EQ(keys->deleteCalls, 1);
}

TEST_F(WipeTest, AFailedRemovalKeepsTheKey) {
    FileEncryptedStore store(directory, keys, files);
    store.write({1}, "a");
    files->failRemoval = true;
    EXPECT_THROW(PersonalizationStore::wipe(directory, *keys, *files), fs::filesystem_error);
    // A failed removal ends the wipe before the key is touched. Otherwise the entries left on disk
    // could no longer be opened.
    EXPECT_EQ(keys->deleteCalls, 0);
    EXPECT_EQ(store.read("a"), (Bytes{1}));
}

TEST_F(WipeTest, AFailedKeyDeletionIsThrownAfterTheFilesAreGone) {
    FileEncryptedStore store(directory, keys, files);
    store.write({1}, "a");
    const StoreError refused = StoreError::secretStore(1, "refused");
    // Set only after the write, which needs a working key provider itself.
    keys->failure = std::make_exception_ptr(refused);
    EXPECT_THROW(PersonalizationStore::wipe(directory, *keys, *files), StoreError);
    // The key remains but has no entries left to open. A repeated wipe can still finish, since a
    // missing directory does not stop it.
    EXPECT_FALSE(fs::exists(directory));
}

}  // namespace
}  // namespace murvel
