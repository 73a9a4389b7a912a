#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "MurvelApp/Shell/PersonalDataWipe.hpp"
#include "MurvelStore/MemoryKeyProvider.hpp"
#include "MurvelStore/StoreError.hpp"
#include "MurvelStore/SystemFileManager.hpp"

namespace murvel {
namespace {

namespace fs = std::filesystem;

// A key source that refuses, as a locked or absent keyring does.
class RefusingKeys final : public KeyProviding {
public:
    SymmetricKey loadOrCreate() override { throw refusal(); }
    void deleteKey() override { throw refusal(); }
    std::optional<SymmetricKey> load() override { throw refusal(); }
    // The status and the text both reappear in the sentence expected from the wipe, so a change
    // here must be matched there.
    static StoreError refusal() { return StoreError::secretStore(2, "the keyring is locked"); }
};

// The real file system, except that nothing can be removed.
class UndeletableFiles final : public FileManaging {
public:
    std::optional<fs::path> userDataDirectory() const override { return real.userDataDirectory(); }
    fs::path homeDirectory() const override { return real.homeDirectory(); }
    bool fileExists(const fs::path& path) const override { return real.fileExists(path); }
    // The error code matters: its message supplies the words "Permission denied" in the expected
    // sentence.
    void removeItem(const fs::path& path) override {
        throw fs::filesystem_error("remove", path, std::make_error_code(std::errc::permission_denied));
    }
    void createDirectory(const fs::path& path) override { real.createDirectory(path); }
    Bytes contents(const fs::path& path) const override { return real.contents(path); }
    void writeAtomically(const fs::path& path, std::span<const std::uint8_t> bytes) override {
        real.writeAtomically(path, bytes);
    }
    SystemFileManager real;
};

class PersonalDataWipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's folder;
        // what an earlier run left under the same id is removed next.
        root_ = fs::temp_directory_path() / ("murvel-wipe-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        store_ = root_ / "Murvel" / "store";
    }
    void TearDown() override { fs::remove_all(root_); }
    void fillStore() {
        fs::create_directories(store_);
        std::ofstream(store_ / "entry") << "sealed";
    }
    fs::path root_;
    fs::path store_;
    SystemFileManager files_;
};

TEST_F(PersonalDataWipeTest, DeletesFolderAndKeyAndSaysWhetherAnythingWasThere) {
    fillStore();
    MemoryKeyProvider keys(SymmetricKey::random());
    EXPECT_TRUE(PersonalDataWipe::wipe(store_, keys, files_));
    EXPECT_FALSE(fs::exists(store_));
    EXPECT_FALSE(keys.load());
    EXPECT_FALSE(PersonalDataWipe::wipe(store_, keys, files_));  // nothing left: no error either

    // The folder is already gone at this point, so the true result comes from the key alone:
    // either one counts as something that was there.
    MemoryKeyProvider onlyKey(SymmetricKey::random());
    EXPECT_TRUE(PersonalDataWipe::wipe(store_, onlyKey, files_));
}

TEST_F(PersonalDataWipeTest, FailuresAreSentencesAndTheFolderGoesFirst) {
    fillStore();
    RefusingKeys refusing;
    try {
        PersonalDataWipe::wipe(store_, refusing, files_);
        // FAIL records a fatal failure and returns from the test; it is reached when wipe did not
        // throw.
        FAIL() << "a refused key deletion passed as done";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The stored data was deleted, but its key could not be: The Secret Service failed (status 2): "
                  "the keyring is locked.");
    }
    // The folder is gone although the key was refused, which proves that it is deleted before the
    // key is touched.
    EXPECT_FALSE(fs::exists(store_));

    fillStore();
    UndeletableFiles undeletable;
    MemoryKeyProvider keys(SymmetricKey::random());
    try {
        PersonalDataWipe::wipe(store_, keys, undeletable);
        FAIL() << "a folder that stayed passed as deleted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The folder " + store_.string() + " could not be deleted: Permission denied.");
    }
    EXPECT_TRUE(keys.load());  // kept, so the entries left can still be opened
}

}  // namespace
}  // namespace murvel
