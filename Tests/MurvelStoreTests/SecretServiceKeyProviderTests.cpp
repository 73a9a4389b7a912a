/*
 * Tests the key provider over an in-memory map in place of a real secret service. The fixture
 * shares the map object with the provider, so a test can plant a secret, make calls fail or change
 * an item at a chosen moment, then inspect what was stored. Two rules run through the tests: load
 * never adds a key, and loadOrCreate adds one only when the lookup reports none, not when it fails
 * or finds a malformed secret.
 */
#include "MurvelStore/SecretServiceKeyProvider.hpp"

#include "MurvelStore/StoreError.hpp"
#include "StoreErrorOf.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <map>
#include <utility>

namespace murvel {
namespace {

using testing::storeErrorOf;

// A secret store in memory that can fail, or let another writer win an add.
class FakeSecrets final : public SecretStoring {
public:
    std::optional<Bytes> lookup(const std::string& service, const std::string& account) override {
        ++lookups;
        if (failure) std::rethrow_exception(failure);
        auto found = items.find({service, account});
        if (found == items.end()) return std::nullopt;
        return found->second;
    }
    void add(const std::string& service, const std::string& account, const std::string& label,
             std::span<const std::uint8_t> secret) override {
        ++adds;
        lastLabel = label;
        items[{service, account}] = Bytes(secret.begin(), secret.end());
        // Runs once the item is in the map, so the hook can overwrite it just as a rival writer
        // would, before the caller looks again.
        if (afterAdd) afterAdd();
    }
    void remove(const std::string& service, const std::string& account) override {
        if (failure) std::rethrow_exception(failure);
        items.erase({service, account});
    }

    std::map<std::pair<std::string, std::string>, Bytes> items;
    std::exception_ptr failure;
    std::function<void()> afterAdd;
    std::string lastLabel;
    int lookups = 0;
    int adds = 0;
};

// secrets must stay above provider, which is initialised from it. item is the map key for the
// provider's service and account.
struct SecretServiceKeyProviderTest : ::testing::Test {
    std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();
    SecretServiceKeyProvider provider{"app.test", "store.master-key", secrets};
    std::pair<std::string, std::string> item{"app.test", "store.master-key"};
};

TEST_F(SecretServiceKeyProviderTest, CreatesTheKeyOnceAndFindsItAfterwards) {
    EXPECT_EQ(provider.load(), std::nullopt);
    EXPECT_EQ(secrets->adds, 0);

    const SymmetricKey key = provider.loadOrCreate();
    // Fatal, because indexing the map on the next line would insert an empty secret if the item
    // were missing.
    ASSERT_EQ(secrets->items.count(item), 1u);
    EXPECT_EQ(secrets->items[item], Bytes(key.bytes().begin(), key.bytes().end()));
    EXPECT_FALSE(secrets->lastLabel.empty());

    EXPECT_EQ(provider.loadOrCreate(), key);
    EXPECT_EQ(SecretServiceKeyProvider("app.test", "store.master-key", secrets).load(), key);
    EXPECT_EQ(secrets->adds, 1);
}

TEST_F(SecretServiceKeyProviderTest, AStoredKeyOfTheWrongLengthIsRejectedAndKept) {
    // The lengths take in both neighbours of 32. Zero matters most: an empty secret is present but
    // invalid, so it must be reported and not treated as missing and replaced.
    for (std::size_t length : {0u, 1u, 16u, 31u, 33u, 64u}) {
        SCOPED_TRACE(length);
        const Bytes stored(length, 0xab);
        secrets->items[item] = stored;
        EXPECT_EQ(storeErrorOf([&] { provider.load(); }), StoreError::invalidKey(length));
        const StoreError error = storeErrorOf([&] { provider.loadOrCreate(); });
        EXPECT_EQ(error, StoreError::invalidKey(length));
        EXPECT_NE(std::string(error.what()).find(std::to_string(length)), std::string::npos);
        EXPECT_EQ(secrets->items[item], stored);
    }
    EXPECT_EQ(secrets->adds, 0);
}

TEST_F(SecretServiceKeyProviderTest, ASecretStoreFailureIsThrownAndAddsNothing) {
    const StoreError locked = StoreError::secretStore(secretLockedStatus, "locked");
    secrets->failure = std::make_exception_ptr(locked);
    // The lookup throws before anything is added. Taking the failure for a missing key would
    // create a new one while the real key is merely locked.
    EXPECT_EQ(storeErrorOf([&] { provider.loadOrCreate(); }), locked);
    EXPECT_EQ(storeErrorOf([&] { provider.load(); }), locked);
    EXPECT_EQ(storeErrorOf([&] { provider.deleteKey(); }), locked);
    EXPECT_EQ(secrets->adds, 0);
}

TEST_F(SecretServiceKeyProviderTest, WhenAnotherFirstUseWinsItsKeyIsUsed) {
    const SymmetricKey winner = SymmetricKey::random();
    // The provider finds nothing and adds its own key, then the hook replaces that with winner.
    // Returning the key it generated would seal entries under a key stored nowhere, so it must
    // return what the store holds after the add.
    secrets->afterAdd = [&] { secrets->items[item] = Bytes(winner.bytes().begin(), winner.bytes().end()); };
    EXPECT_EQ(provider.loadOrCreate(), winner);
}

TEST_F(SecretServiceKeyProviderTest, DeleteKeyForgetsTheKeyAndAMissingKeyIsFine) {
    // No key exists yet, and the call must still succeed.
    provider.deleteKey();
    const SymmetricKey first = provider.loadOrCreate();
    provider.deleteKey();
    EXPECT_EQ(provider.load(), std::nullopt);
    // Getting the first key back would mean the provider had kept it in memory past its deletion.
    EXPECT_NE(provider.loadOrCreate(), first);
}

}  // namespace
}  // namespace murvel
