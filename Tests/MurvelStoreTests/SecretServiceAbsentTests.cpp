#include "MurvelStore/FileEncryptedStore.hpp"
#include "MurvelStore/SecretServiceKeyProvider.hpp"
#include "MurvelStore/StoreError.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace murvel {
namespace {

namespace fs = std::filesystem;

// Without a reachable Secret Service the store fails loudly and keeps no key anywhere
// else. Each test runs in its own process, so pointing the session bus at nothing
// here affects no other test.
TEST(SecretServiceAbsent, EveryKeyOperationFailsAndNothingIsWritten) {
    testing::TemporaryFolder scratch;
    const std::string bus = "unix:path=" + (scratch.path() / "no-bus").string();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    unsetenv("DISPLAY");

    auto keys = std::make_shared<SecretServiceKeyProvider>("app.test.absent", "store.master-key");
    FileEncryptedStore store(scratch.path() / "store", keys);
    try {
        store.write({1, 2, 3}, "k");
        FAIL() << "the write succeeded without a Secret Service";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.kind(), StoreError::Kind::secretStore);
        EXPECT_NE(std::string(error.what()).find("Secret Service"), std::string::npos);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path() / "store"), {}), 0);
    EXPECT_THROW(keys->deleteKey(), StoreError);

    // An entry that exists reports the missing service, not damage.
    std::ofstream(store.entryPath("k"), std::ios::binary) << std::string(40, 'x');
    try {
        store.read("k");
        FAIL() << "the read succeeded without a Secret Service";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.kind(), StoreError::Kind::secretStore);
    }
}

}  // namespace
}  // namespace murvel
