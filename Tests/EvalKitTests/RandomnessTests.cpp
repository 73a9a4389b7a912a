/*
 * Pins exact outputs of a seeded generator and two hash functions, so that a change to their
 * arithmetic fails here. A generator moves on with each draw, so the order of the expectations in
 * a test matters. Hash results depend on the input bytes alone.
 */
#include "MurvelBase/Sha256.hpp"
#include "EvalKit/SplitMix64.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

TEST(SplitMix64, SeedZeroGivesThePublishedSequence) {
    SplitMix64 rng(0);
    EXPECT_EQ(rng.next(), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(rng.next(), 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(rng.next(), 0x06c45d188009454fULL);
}

TEST(SplitMix64, CopiesContinueIndependently) {
    SplitMix64 a(42);
    a.next();
    SplitMix64 b = a;
    EXPECT_EQ(a.next(), b.next());
    EXPECT_EQ(a.next(), b.next());
}

TEST(SplitMix64, BoundedDrawsFromSeedZero) {
    SplitMix64 rng(0);
    // The results equal the outputs pinned for seed 0 modulo 10: the first, 16294208416658607535,
    // gives 5.
    EXPECT_EQ(rng.next(10), 5u);
    EXPECT_EQ(rng.next(10), 0u);
    EXPECT_EQ(rng.next(10), 9u);
}

TEST(SplitMix64, ShuffleFromSeedSeven) {
    SplitMix64 rng(7);
    const std::vector<int> list{0, 1, 2, 3, 4};
    EXPECT_EQ(rng.shuffled(list), (std::vector<int>{4, 1, 3, 0, 2}));
    EXPECT_EQ(rng.shuffled(list), (std::vector<int>{2, 0, 3, 1, 4}));
}

TEST(SplitMix64, ShortListsDrawNothing) {
    SplitMix64 rng(3);
    EXPECT_EQ(rng.shuffled(std::vector<int>{9}), std::vector<int>{9});
    EXPECT_EQ(rng.shuffled(std::vector<int>{}), std::vector<int>{});
    // Fewer than two elements leave nothing to swap, so the state must still be the seed and later
    // draws do not shift.
    EXPECT_EQ(rng.state, 3u);
}

TEST(StableHash, IsFnv1aOverUtf8) {
    EXPECT_EQ(stableHash(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(stableHash("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(stableHash("foobar"), 0x85944171f73967e8ULL);
    // No normalisation: composed and decomposed é differ.
    EXPECT_NE(stableHash("\xc3\xa9"), stableHash("e\xcc\x81"));
}

TEST(Sha256Hex, KnownDigests) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace murvel
