// The real Secret Service path. These tests run only under with-secret-service.sh,
// which gives them a private session bus and an unlocked gnome-keyring; elsewhere
// they skip.
#include "MurvelCore/Version.hpp"
#include "MurvelStore/PersonalizationStore.hpp"
#include "MurvelStore/StoreError.hpp"
#include "StoreErrorOf.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

namespace murvel {
namespace {

using testing::storeErrorOf;

namespace fs = std::filesystem;

// Kept as named strings because matchingItems puts their c_str() pointers into a table that does
// not copy them.
const std::string service(kApplicationIdentifier);
const std::string account(PersonalizationStore::keyAccount);

class SecretServiceTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running. The check must therefore
    // stay ahead of the wipe, which would otherwise delete the key and entries of whoever runs the
    // tests in an ordinary session.
    void SetUp() override {
        if (std::getenv("MURVEL_SECRET_SERVICE_TEST") == nullptr) {
            GTEST_SKIP() << "needs a private Secret Service session: ctest runs it through "
                            "Tests/MurvelStoreTests/with-secret-service.sh, which starts one";
        }
        // Clears what an earlier test left, so each test starts without a key or entries.
        PersonalizationStore::wipe();
    }
};

using SecretServiceIntegration = SecretServiceTest;

TEST_F(SecretServiceIntegration, TheKeyIsOneBinarySecretUnderServiceAndAccount) {
    SecretServiceKeyProvider provider = PersonalizationStore::keyProvider();
    EXPECT_EQ(provider.load(), std::nullopt);
    const SymmetricKey key = provider.loadOrCreate();
    EXPECT_EQ(provider.loadOrCreate(), key);
    // A provider built afresh finds the same key, so it comes from the service and not from the
    // first object.
    EXPECT_EQ(PersonalizationStore::keyProvider().load(), key);

    // Looks past the provider at the stored secret itself, which must be the raw key bytes and not
    // a text encoding of them.
    const std::optional<Bytes> stored = secretServiceStore()->lookup(service, account);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, Bytes(key.bytes().begin(), key.bytes().end()));
}

TEST_F(SecretServiceIntegration, TheDefaultStoreRoundTripsAndWipesClean) {
    const char* data = std::getenv("XDG_DATA_HOME");
    // Fatal, because the path built from data below must not be given a null pointer.
    ASSERT_NE(data, nullptr);
    FileEncryptedStore store = PersonalizationStore::makeDefault();
    EXPECT_EQ(store.directory(), fs::path(data) / "Murvel" / "store");

    store.write({1, 2, 3}, "notes");
    EXPECT_EQ(store.read("notes"), (Bytes{1, 2, 3}));
    // A second store with its own provider opens the entry, so reading depends on nothing
    // remembered by the first.
    EXPECT_EQ(FileEncryptedStore(store.directory(),
                                 std::make_shared<SecretServiceKeyProvider>(PersonalizationStore::keyProvider()))
                  .read("notes"),
              (Bytes{1, 2, 3}));

    PersonalizationStore::wipe();
    EXPECT_FALSE(fs::exists(store.directory()));
    EXPECT_EQ(secretServiceStore()->lookup(service, account), std::nullopt);

    // Both the directory and the key are gone here, and the store made before the wipe has to
    // create them again.
    store.write({4}, "notes");
    EXPECT_EQ(store.read("notes"), (Bytes{4}));
}

TEST_F(SecretServiceIntegration, AStoredKeyOfTheWrongLengthIsRejected) {
    // A service name of its own keeps the malformed secret away from the application's key. The
    // wipe in SetUp works on the application's own name, so the test deletes this item itself.
    const std::string otherService = service + ".wrong-length";
    secretServiceStore()->add(otherService, account, "test", Bytes(31, 1));
    SecretServiceKeyProvider provider(otherService, account);
    EXPECT_EQ(storeErrorOf([&] { provider.loadOrCreate(); }), StoreError::invalidKey(31));
    // A rejected secret stays as it was and is not replaced by a new key.
    EXPECT_EQ(secretServiceStore()->lookup(otherService, account), Bytes(31, 1));
    // Deletion does not check the length, so a malformed key can still be removed.
    provider.deleteKey();
    EXPECT_EQ(secretServiceStore()->lookup(otherService, account), std::nullopt);
}

TEST_F(SecretServiceIntegration, DeletingAKeyThatDoesNotExistSucceeds) {
    EXPECT_NO_THROW(PersonalizationStore::keyProvider().deleteKey());
    EXPECT_NO_THROW(PersonalizationStore::wipe());
}

using SecretServiceLockedIntegration = SecretServiceTest;

// Counts the stored items through libsecret, without the provider. SECRET_SEARCH_ALL is needed
// because a search otherwise stops at the first match and would hide a duplicate. No unlock is
// requested, so the count also works on a locked keyring and leaves it locked.
int matchingItems() {
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    // Created without destroy functions, so the table only borrows its strings and unref frees
    // none of them. The casts merely satisfy GLib's non-const pointers.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    GList* items = secret_service_search_sync(secrets, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    const int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(secrets);
    return count;
}

// Collections must be loaded with the service, or there would be no list to lock. The fatal
// assertions need a void function and leave only this helper, not the test that called it.
void lockEveryCollection() {
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    GList* collections = secret_service_get_collections(secrets);
    secret_service_lock_sync(secrets, collections, nullptr, nullptr, &error);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(secrets);
    // Checked after the releases, so a failed lock still frees the list and the service.
    ASSERT_EQ(error, nullptr);
}

TEST_F(SecretServiceLockedIntegration, ALockedKeyringIsReportedAndNoNewKeyIsMade) {
    FileEncryptedStore store = PersonalizationStore::makeDefault();
    store.write({1, 2, 3}, "notes");
    ASSERT_EQ(matchingItems(), 1);

    lockEveryCollection();
    const StoreError locked = StoreError::secretStore(secretLockedStatus, "");
    EXPECT_EQ(storeErrorOf([&] { store.read("notes"); }), locked);
    EXPECT_EQ(storeErrorOf([&] { store.write({4}, "other"); }).kind(), StoreError::Kind::secretStore);

    EXPECT_TRUE(fs::exists(store.entryPath("notes")));
    // The write fails for want of a key and must leave no entry behind.
    EXPECT_FALSE(fs::exists(store.entryPath("other")));
    // A second item would mean that the locked key was taken for a missing one and a new key made
    // beside it.
    EXPECT_EQ(matchingItems(), 1);
}

}  // namespace
}  // namespace murvel
