/*
 * Drives the encrypted file store against a real temporary directory: values go in through write
 * and come back through read, and in between the tests inspect or alter the entry files directly.
 * The fixture pairs the store with a key provider that counts its calls and can be told to throw.
 * Together they keep three outcomes of a read apart: nullopt when there is no entry, undecryptable
 * when an entry does not open, and the provider's own error when the key cannot be fetched.
 */
#include "MurvelStore/FileEncryptedStore.hpp"

#include "MurvelStore/MemoryKeyProvider.hpp"
#include "MurvelStore/SecretStoring.hpp"
#include "MurvelStore/StoreError.hpp"
#include "StoreErrorOf.hpp"
#include "RecordingKeyProvider.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace murvel {
namespace {

namespace fs = std::filesystem;
using testing::RecordingKeyProvider;
using testing::storeErrorOf;
using testing::TemporaryFolder;

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncation matters to the damage cases: 27 bytes written over a 40-byte entry must leave a
// 27-byte file, not 27 new bytes followed by 13 old ones.
void setFileBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<fs::path> filesIn(const fs::path& directory) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(directory)) files.push_back(entry.path());
    return files;
}

// Members are initialised in the order declared, and each later one may use those before it:
// directory needs scratch, and store needs directory and keys. Destruction runs the other way, so
// the folder outlives the store.
class FileEncryptedStoreTest : public ::testing::Test {
protected:
    TemporaryFolder scratch;
    // Neither level is created here, so constructing the store has to create the parents too.
    fs::path directory = scratch.path() / "nested" / "store";
    std::shared_ptr<RecordingKeyProvider> keys = std::make_shared<RecordingKeyProvider>();
    FileEncryptedStore store{directory, keys};
};

TEST_F(FileEncryptedStoreTest, ValuesRoundTripAsNonceCiphertextTag) {
    Bytes large(5000);
    // The cast wraps modulo 256: i = 37 gives 259, stored as 3. As 7 is odd, the pattern passes
    // through all 256 byte values before it repeats.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
    const struct {
        std::string key;
        Bytes value;
    } cases[] = {
        {"notes", bytesOf("hello")},
        {"empty", {}},
        {"", bytesOf("the empty key is a key too")},
        {"Grüße/../\\ with spaces", Bytes{0, 0, 255, 0}},
        {"large", large},
    };
    // All entries are written before the first is read, so two keys that shared a file would show
    // up as a wrong value.
    for (const auto& c : cases) store.write(c.value, c.key);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(store.read(c.key), c.value);
        // The file is 12 bytes of nonce, the ciphertext at the value's own length, and a 16-byte
        // tag. "hello" gives 5 + 28 = 33 bytes, and an empty value still gives 28.
        EXPECT_EQ(fs::file_size(store.entryPath(c.key)), c.value.size() + 28);
    }
}

TEST_F(FileEncryptedStoreTest, EntryFileIsNamedByTheSha256OfTheKeyText) {
    // The literal pins the name on disk. A store that derived names differently would no longer
    // find entries already written.
    EXPECT_EQ(store.entryPath("notes"),
              directory / "ab5aa97074c454a0632057e704220d9a6678fbf773a0a5806fc09b8173b07309.bin");
    store.write(bytesOf("a"), "notes");
    store.write(bytesOf("b"), "Notes");
    EXPECT_NE(store.entryPath("notes"), store.entryPath("Notes"));
    EXPECT_EQ(store.read("notes"), bytesOf("a"));
    EXPECT_EQ(store.read("Notes"), bytesOf("b"));
}

TEST_F(FileEncryptedStoreTest, RewritingUsesAFreshNonceAndLeavesOnlyTheEntry) {
    // Value and key stay the same for both writes, so only a new nonce can make the two files
    // differ.
    store.write(bytesOf("same"), "k");
    const Bytes first = fileBytes(store.entryPath("k"));
    EXPECT_EQ(store.read("k"), bytesOf("same"));
    store.write(bytesOf("same"), "k");
    const Bytes second = fileBytes(store.entryPath("k"));
    EXPECT_NE(first, second);
    EXPECT_EQ(store.read("k"), bytesOf("same"));
    // The atomic write's temporary file is gone.
    EXPECT_EQ(filesIn(directory), std::vector<fs::path>{store.entryPath("k")});
}

TEST_F(FileEncryptedStoreTest, ReadingAKeyNeverWrittenReturnsNoneWithoutTheKeySource) {
    EXPECT_EQ(store.read("never"), std::nullopt);
    // The missing file settles the answer before any key is asked for, so a locked keyring cannot
    // turn an absent entry into an error.
    EXPECT_EQ(keys->calls(), 0);
}

TEST_F(FileEncryptedStoreTest, DamagedEntriesAreUndecryptableAndLeftInPlace) {
    // Each function alters a whole entry of 40 bytes: nonce at 0 to 11, ciphertext at 12 to 23,
    // tag at 24 to 39. So b[0] hits the nonce, b[12] the first ciphertext byte and b.back() the
    // tag. A length of 27 is one less than the smallest entry, 28.
    const struct {
        const char* name;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"empty file", [](Bytes& b) { b.clear(); }},
        {"27 bytes", [](Bytes& b) { b.resize(27); }},
        {"truncated by one", [](Bytes& b) { b.pop_back(); }},
        {"byte appended", [](Bytes& b) { b.push_back(0); }},
        {"last byte changed", [](Bytes& b) { b.back() ^= 0x01; }},
        {"nonce bit flipped", [](Bytes& b) { b[0] ^= 0x80; }},
        {"ciphertext bit flipped", [](Bytes& b) { b[12] ^= 0x10; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Writing afresh replaces the file the previous case damaged, so the cases do not add up.
        store.write(bytesOf("secret value"), "k");
        Bytes bytes = fileBytes(store.entryPath("k"));
        c.damage(bytes);
        setFileBytes(store.entryPath("k"), bytes);
        EXPECT_EQ(storeErrorOf([&] { store.read("k"); }), StoreError::undecryptable());
        // A failed read neither deletes nor rewrites the entry.
        EXPECT_EQ(fileBytes(store.entryPath("k")), bytes);
    }
}

TEST_F(FileEncryptedStoreTest, EntriesAreBoundToTheirKeyName) {
    store.write(bytesOf("alice's"), "alice");
    store.write(bytesOf("bob's"), "bob");
    // Held in memory because the next line overwrites the file. After the swap both files are
    // intact and sealed under the same master key, so only a tie to the key name can make them
    // fail.
    const Bytes alice = fileBytes(store.entryPath("alice"));
    setFileBytes(store.entryPath("alice"), fileBytes(store.entryPath("bob")));
    setFileBytes(store.entryPath("bob"), alice);
    EXPECT_EQ(storeErrorOf([&] { store.read("alice"); }), StoreError::undecryptable());
    EXPECT_EQ(storeErrorOf([&] { store.read("bob"); }), StoreError::undecryptable());

    // A copy under a new name fails too.
    setFileBytes(store.entryPath("carol"), alice);
    EXPECT_EQ(storeErrorOf([&] { store.read("carol"); }), StoreError::undecryptable());
}

TEST_F(FileEncryptedStoreTest, AnEntrySealedUnderAnotherKeyIsUndecryptable) {
    store.write(bytesOf("v"), "k");
    FileEncryptedStore other(directory, std::make_shared<MemoryKeyProvider>(SymmetricKey::random()));
    EXPECT_EQ(storeErrorOf([&] { other.read("k"); }), StoreError::undecryptable());
}

TEST_F(FileEncryptedStoreTest, AFailingKeySourceIsReportedAsItselfAndCreatesNoKey) {
    store.write(bytesOf("v"), "k");
    // Going through inner skips both the counters and the failure set below.
    const SymmetricKey original = *keys->inner.load();
    const StoreError locked = StoreError::secretStore(secretLockedStatus, "locked");
    keys->failure = std::make_exception_ptr(locked);
    // Drops what the write above counted, so the zero checked later speaks for the read alone.
    keys->loadOrCreateCalls = 0;

    EXPECT_EQ(storeErrorOf([&] { store.read("k"); }), locked);
    EXPECT_EQ(keys->loadOrCreateCalls, 0);

    // Once the keyring is back the entry opens under the key it was sealed with.
    keys->failure = nullptr;
    EXPECT_EQ(keys->inner.load(), original);
    EXPECT_EQ(store.read("k"), bytesOf("v"));
}

TEST_F(FileEncryptedStoreTest, ReadingWithoutAKeyIsUndecryptableAndCreatesNone) {
    store.write(bytesOf("v"), "k");
    // Deleting through inner leaves the entry file in place with no key to open it.
    keys->inner.deleteKey();
    EXPECT_EQ(storeErrorOf([&] { store.read("k"); }), StoreError::undecryptable());
    // A newly made key could not open the old entry, so a read that finds no key must not add one.
    EXPECT_EQ(keys->inner.load(), std::nullopt);
}

TEST_F(FileEncryptedStoreTest, AFailingKeySourceFailsTheWriteAndWritesNothing) {
    const StoreError absent = StoreError::secretStore(1, "no secret service");
    keys->failure = std::make_exception_ptr(absent);
    EXPECT_EQ(storeErrorOf([&] { store.write(bytesOf("v"), "k"); }), absent);
    // The iterator throws on a missing directory, so this also relies on the constructor having
    // created it. A temporary file left by the failed write would be found here as well.
    EXPECT_TRUE(filesIn(directory).empty());
}

TEST_F(FileEncryptedStoreTest, DeleteEntryRemovesOnlyThatEntry) {
    store.write(bytesOf("1"), "one");
    store.write(bytesOf("2"), "two");
    store.deleteEntry("one");
    // Deleting an entry already gone, or one never written, must not throw.
    store.deleteEntry("one");
    store.deleteEntry("never written");
    EXPECT_EQ(store.read("one"), std::nullopt);
    EXPECT_EQ(store.read("two"), bytesOf("2"));
}

TEST_F(FileEncryptedStoreTest, DeleteAllEmptiesTheStoreAndLeavesItUsable) {
    store.write(bytesOf("1"), "one");
    store.write(bytesOf("2"), "two");
    store.deleteAll();
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_TRUE(filesIn(directory).empty());
    store.write(bytesOf("3"), "three");
    EXPECT_EQ(store.read("three"), bytesOf("3"));
}

TEST_F(FileEncryptedStoreTest, AStoreWhoseDirectoryWasRemovedStaysUsable) {
    store.write(bytesOf("1"), "one");
    fs::remove_all(directory);
    // With the directory missing, deleteAll has nothing to do, and must neither throw nor bring
    // the directory back.
    store.deleteAll();
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_EQ(store.read("one"), std::nullopt);
    // The constructor's directory is gone, so this write has to create it again.
    store.write(bytesOf("2"), "two");
    EXPECT_EQ(store.read("two"), bytesOf("2"));
}

TEST(FileEncryptedStore, CreatingTheDirectoryFailsLoudly) {
    TemporaryFolder scratch;
    const fs::path blocker = scratch.path() / "file";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the stores are built.
    std::ofstream(blocker) << "x";
    auto keys = std::make_shared<MemoryKeyProvider>();
    EXPECT_THROW(FileEncryptedStore(blocker / "store", keys), fs::filesystem_error);
    // Here the path exists but is a regular file, so a bare existence check would not be enough.
    EXPECT_THROW(FileEncryptedStore(blocker, keys), fs::filesystem_error);
}

}  // namespace
}  // namespace murvel
