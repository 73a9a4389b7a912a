/*
 * Runs the array operations on inputs small enough to work out by hand and compares the values
 * read back with literals. Each ArrayOps test builds its own arrays, so those tests share nothing.
 * The memory test instead reads process-wide counters, so it empties the cache before its first
 * snapshot and puts the changed limit back at the end.
 */
#include "LocalLM/ArrayOps.hpp"
#include "LocalLM/Error.hpp"
#include "LocalLM/Memory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace murvel {
namespace {

TEST(ArrayOps, ReductionsAlongTheLastAxisWithAndWithoutKeptDimensions) {
    // The rows are {1, 5, 3} and {-2, 0, 4}, so the largest entries along the last axis sit at
    // indices 1 and 2.
    Array a = Array::fromFloats(std::vector<float>{1, 5, 3, -2, 0, 4}, Shape{2, 3});
    EXPECT_EQ(argMax(a, -1).toInts(), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(argMax(a, -1, true).shape(), (Shape{2, 1}));
    EXPECT_EQ(max(a, 1).toFloats(), (std::vector<float>{5, 4}));
    auto lse = logSumExp(a, -1, true);
    EXPECT_EQ(lse.shape(), (Shape{2, 1}));
    EXPECT_NEAR(lse.toFloats()[0], std::log(std::exp(1.0) + std::exp(5.0) + std::exp(3.0)), 1e-5);
    // Down the columns 1 beats -2, 5 beats 0 and 4 beats 3, which gives rows 0, 0 and 1.
    EXPECT_EQ(argMax(a, 0).toInts(), (std::vector<std::int32_t>{0, 0, 1}));
}

TEST(ArrayOps, TakeAndPutAlongAxisFollowNumpy) {
    Array logits = Array::fromFloats(std::vector<float>{0.5f, 2, 2, -1}, Shape{1, 4});
    Array token = Array::fromInts(std::vector<std::int32_t>{2}, Shape{1, 1});
    EXPECT_EQ(takeAlongAxis(logits, token, -1).toFloats(), (std::vector<float>{2}));
    // The value 2 stands at indices 1 and 2. The check below needs argMax to pick the first of
    // them, and the kept dimension gives the index array the same rank as logits.
    Array masked =
        putAlongAxis(logits, argMax(logits, -1, true), Array::scalar(std::numeric_limits<float>::lowest()), -1);
    EXPECT_EQ(masked.toFloats()[1], std::numeric_limits<float>::lowest());
    EXPECT_EQ(max(masked, -1).itemFloat(), 2.0f);  // ties: the second best equals the best
    // Index 9 lies past the four entries of the axis and must throw.
    EXPECT_THROW(takeAlongAxis(logits, Array::fromInts(std::vector<std::int32_t>{9}, Shape{1, 1}), -1), ArrayError);
}

TEST(ArrayOps, ShapesConcatenationAndSlices) {
    Array a = Array::fromFloats(std::vector<float>{1, 2, 3, 4, 5, 6}, Shape{1, 2, 3});
    Array b = reshape(a, {-1});
    EXPECT_EQ(b.shape(), (Shape{6}));
    EXPECT_THROW(reshape(a, {4}), ArrayError);
    Array c = concatenate({a, a}, 2);
    EXPECT_EQ(c.shape(), (Shape{1, 2, 6}));
    EXPECT_EQ(c.toFloats(), (std::vector<float>{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
    // The end is exclusive: columns 1 and 2 of each six-wide row.
    EXPECT_EQ(slice(c, 2, 1, 3).toFloats(), (std::vector<float>{2, 3, 5, 6}));
    EXPECT_EQ(concatenate({reshape(Array::scalar(1.0f), {1}), reshape(Array::scalar(2.0f), {1})}).toFloats(),
              (std::vector<float>{1, 2}));
}

TEST(ArrayOps, ApproximateEqualityAndHalfPrecision) {
    Array a = Array::fromFloats({1.0f, 2.0f});
    EXPECT_TRUE(arrayEqual(a, Array::fromFloats({1.0f, 2.0f})));
    EXPECT_FALSE(arrayEqual(a, Array::fromFloats({1.0f, 2.0001f})));
    EXPECT_TRUE(allClose(a, Array::fromFloats({1.0f, 2.0001f}), 1e-3));
    EXPECT_FALSE(allClose(a, Array::fromFloats({1.0f, 2.0f, 3.0f})));
    Array nan = Array::fromFloats({NAN});
    EXPECT_FALSE(arrayEqual(nan, nan));
    // 65504 is the largest finite float16. 1e-6 is subnormal there, where steps are about 6e-8, so
    // only that value gets a tolerance.
    Array half = astype(Array::fromFloats({1.5f, -0.25f, 65504.0f, 1e-6f}), DType::float16);
    auto back = half.toFloats();
    EXPECT_EQ(back[0], 1.5f);
    EXPECT_EQ(back[1], -0.25f);
    EXPECT_EQ(back[2], 65504.0f);
    EXPECT_NEAR(back[3], 1e-6f, 1e-7f);
    // 3.140625 is 201/64, and 201 fits the eight significant bits of bfloat16, so the round trip
    // is exact.
    EXPECT_EQ(astype(Array::fromFloats({3.140625f}), DType::bfloat16).toFloats()[0], 3.140625f);
}

TEST(Memory, CountsActiveCachedAndPeakBytesAndHonoursTheLimit) {
    clearCache();
    auto before = memorySnapshot();
    {
        Array big = Array::zeros({1 << 20});  // 4 MiB
        EXPECT_GE(activeMemory(), before.activeBytes + (4u << 20));
        EXPECT_GE(peakMemory(), activeMemory());
    }
    // The array died with the block above; its bytes must now count as cached.
    EXPECT_GE(cacheMemory(), 4u << 20);
    // A lower limit must take effect at once, not at the next release.
    auto previous = setCacheLimit(1 << 20);
    EXPECT_LE(cacheMemory(), 1u << 20);
    setCacheLimit(previous);
    clearCache();
    EXPECT_EQ(cacheMemory(), 0u);
}

}  // namespace
}  // namespace murvel
