/*
 * Checks that the in-memory store and key provider behave as their interfaces expect, including a
 * store shared between threads, and that a key is accepted at 32 bytes and refused one byte either
 * side.
 */
#include "MurvelStore/MemoryEncryptedStore.hpp"
#include "MurvelStore/MemoryKeyProvider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace murvel {
namespace {

TEST(MemoryEncryptedStore, WritesReadsAndDeletes) {
    MemoryEncryptedStore store;
    EXPECT_EQ(store.read("a"), std::nullopt);
    store.write({1, 2}, "a");
    store.write({3}, "b");
    // The second value is shorter than the first, so a write that did not replace the whole value
    // would show.
    store.write({4}, "a");
    EXPECT_EQ(store.read("a"), (Bytes{4}));
    store.deleteEntry("a");
    store.deleteEntry("missing");
    EXPECT_EQ(store.read("a"), std::nullopt);
    EXPECT_EQ(store.read("b"), (Bytes{3}));
    store.deleteAll();
    EXPECT_EQ(store.read("b"), std::nullopt);
}

TEST(MemoryEncryptedStore, CanBeSharedBetweenThreads) {
    MemoryEncryptedStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes t while threads run.
        // Keys such as "2/17" belong to one thread, so each read must return that thread's own
        // write.
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string key = std::to_string(t) + "/" + std::to_string(i);
                store.write({static_cast<std::uint8_t>(i)}, key);
                EXPECT_EQ(store.read(key), (Bytes{static_cast<std::uint8_t>(i)}));
            }
        });
    }
    // Destroying a thread that is still joinable terminates the process, and the threads use store
    // by reference until they finish.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store.read("3/199"), (Bytes{199}));
}

TEST(MemoryKeyProvider, HoldsItsKeyUntilDeleted) {
    const SymmetricKey given = SymmetricKey::random();
    MemoryKeyProvider provider(given);
    EXPECT_EQ(provider.load(), given);
    EXPECT_EQ(provider.loadOrCreate(), given);

    provider.deleteKey();
    EXPECT_EQ(provider.load(), std::nullopt);
    const SymmetricKey created = provider.loadOrCreate();
    // Deletion must forget the given key for good: the replacement is a new random one, kept from
    // then on.
    EXPECT_NE(created, given);
    EXPECT_EQ(provider.loadOrCreate(), created);
}

TEST(SymmetricKey, TakesExactly32Bytes) {
    EXPECT_TRUE(SymmetricKey::fromBytes(Bytes(32, 7)).has_value());
    EXPECT_FALSE(SymmetricKey::fromBytes(Bytes(31, 7)).has_value());
    EXPECT_FALSE(SymmetricKey::fromBytes(Bytes(33, 7)).has_value());
    EXPECT_NE(SymmetricKey::random(), SymmetricKey::random());
}

}  // namespace
}  // namespace murvel
