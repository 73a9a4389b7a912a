/*
 * Compares the log-probability and margin of a sampled token with reference values worked out
 * here, first within a tolerance and then bit for bit. The later tests drive the recorder through
 * its two-step protocol, in which clean logits are stored and the next sampled token uses them up.
 * The last one does the same through the processor, which has to store the logits before the
 * penalty changes them.
 */
#include "ModelRuntime/LogprobRecorder.hpp"

#include "LocalLM/ArrayOps.hpp"
#include "LocalLM/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace murvel {

namespace {

Array logits(std::vector<float> values) {
    auto n = std::int64_t(values.size());
    return Array::fromFloats(values, {1, n});
}

// Sums the plain exponentials without first subtracting the largest value, so it suits only small
// logits such as those used here; an exponent above about 709 would overflow a double.
double logSoftmax(const std::vector<float>& v, std::size_t i) {
    double sum = 0;
    for (float x : v) sum += std::exp(double(x));
    return double(v[i]) - std::log(sum);
}

}  // namespace

TEST(LogprobRecorder, SignalsOfOneStep) {
    std::vector<float> v{1.0f, 3.0f, 2.0f, -1.0f};
    auto [logprob, margin] = LogprobRecorder::signals(logits(v), Array::fromInts({2}));
    EXPECT_NEAR(logprob.itemFloat(), logSoftmax(v, 2), 1e-5);
    // The margin is the gap between the two best logits, 3 - 2 = 1, whichever token was sampled;
    // here it was the second best.
    EXPECT_NEAR(margin.itemFloat(), 1.0, 1e-5);

    // A tie between the two best: margin 0, equal log-probabilities.
    std::vector<float> tie{5.0f, 0.0f, 5.0f};
    auto first = LogprobRecorder::signals(logits(tie), Array::fromInts({0}));
    auto second = LogprobRecorder::signals(logits(tie), Array::fromInts({2}));
    EXPECT_EQ(first.second.itemFloat(), 0.0f);
    EXPECT_EQ(first.first.itemFloat(), second.first.itemFloat());

    // 16-bit logits are widened first.
    auto half = astype(logits(v), DType::float16);
    auto widened = LogprobRecorder::signals(half, Array::fromInts({1}));
    EXPECT_NEAR(widened.first.itemFloat(), logSoftmax(v, 1), 1e-3);
}

// A vocabulary's worth of logits, on one thread and on several: the bits of adding the terms one by one
// in index order, whoever works them out.
TEST(LogprobRecorder, SignalsHaveTheBitsOfTheSumInOrder) {
    std::vector<float> v(151936);
    std::uint32_t state = 12345;
    for (float& x : v) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state fit a float exactly. Dividing by 2^24 gives a fraction from
        // 0 up to 1, which is spread over roughly -20 to 10.
        x = float(state >> 8) / float(1 << 24) * 30.0f - 20.0f;
    }
    const std::size_t best = std::size_t(std::max_element(v.begin(), v.end()) - v.begin());
    double sum = 0;
    float second = std::numeric_limits<float>::lowest();
    for (std::size_t i = 0; i < v.size(); ++i) {
        // With the largest logit subtracted no exponent is above 0, so no term exceeds 1. The
        // terms are added in index order because another order could round differently, and the
        // comparison below is exact.
        sum += std::exp(double(v[i]) - double(v[best]));
        // Only the index of the best is skipped, so a second logit of equal value would still
        // count and give a margin of 0.
        if (i != best) second = std::max(second, v[i]);
    }
    // The logarithm is narrowed to float before the addition; adding in double and narrowing
    // afterwards could change the last bit.
    const float logSumExp = v[best] + float(std::log(sum));
    for (int threads : {1, 3}) {
        ThreadPool::setSharedThreadCount(threads);
        auto [logprob, margin] = LogprobRecorder::signals(logits(v), Array::fromInts({7}));
        EXPECT_EQ(logprob.itemFloat(), v[7] - logSumExp) << threads;
        // The margin is the difference of two rounded log-probabilities, which need not have the
        // same bits as the best logit minus the second.
        EXPECT_EQ(margin.itemFloat(), std::max(0.0f, (v[best] - logSumExp) - (second - logSumExp))) << threads;
    }
    // The thread count is shared, so without this call the 3 from the loop would carry over to
    // later tests.
    ThreadPool::setSharedThreadCount(0);
}

TEST(LogprobRecorder, RecordsOnlyAfterStoredLogits) {
    LogprobRecorder recorder;
    recorder.noteSampled(Array::fromInts({0}));
    EXPECT_EQ(recorder.recordedCount(), 0u);

    recorder.storeCleanLogits(logits({0.0f, 9.0f}));
    recorder.storeCleanLogits(logits({4.0f, 0.0f}));  // the second replaces the first
    recorder.noteSampled(Array::fromInts({0}));
    ASSERT_EQ(recorder.recordedCount(), 1u);
    // The gap of 4 belongs to the second pair of logits; the first pair would have given 9.
    EXPECT_NEAR(recorder.marginValues(1)[0], 4.0f, 1e-5);

    recorder.noteSampled(Array::fromInts({0}));  // logits were used up
    EXPECT_EQ(recorder.recordedCount(), 1u);
    recorder.reset();
    EXPECT_EQ(recorder.recordedCount(), 0u);
}

TEST(LogprobRecorder, FloatsHonourTheLimitAndLeadingMarginIsKept) {
    LogprobRecorder recorder;
    ResolvedLeadingMargin leading;
    EXPECT_FALSE(recorder.leadingMargin());
    // The other logit is 0, so each gap is also the margin recorded for that step.
    for (float gap : {2.0f, 1.0f, 3.0f, 0.5f, 4.0f}) {
        recorder.storeCleanLogits(logits({gap, 0.0f}));
        recorder.noteSampled(Array::fromInts({0}));
        if (gap == 2.0f) {
            EXPECT_NEAR(*leading.get(recorder), 2.0f, 1e-5);
        }
    }
    auto three = recorder.marginValues(3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_NEAR(three[2], 3.0f, 1e-5);
    EXPECT_TRUE(recorder.marginValues(0).empty());
    EXPECT_EQ(recorder.logprobValues(10).size(), 5u);
    // The answer of 1 is neither the first margin, 2, nor the smallest of all five, 0.5, so the
    // late 0.5 does not count.
    EXPECT_NEAR(*recorder.leadingMargin(), 1.0f, 1e-5);
    EXPECT_NEAR(*leading.get(recorder), 2.0f, 1e-5);  // computed once, after the first token
}

TEST(RecordingProcessor, RecordsUnpenalisedDistributionOfTheSampledToken) {
    auto recorder = std::make_shared<LogprobRecorder>();
    SamplingParameters parameters;
    parameters.repetitionPenalty = 100.0f;
    RecordingProcessor processor(makeLogitProcessor(parameters), recorder);
    std::vector<float> v{3.0f, 2.0f, 1.0f};
    processor.prompt(std::vector<std::int32_t>{0});
    Array processed = processor.process(logits(v));
    // The penalty pushes token 0 down, so the sampler would take token 1.
    EXPECT_LT(processed.toFloats()[0], processed.toFloats()[1]);
    processor.didSample(Array::fromInts({1}));
    // The expected value comes from the raw logits: 2 - log(e^3 + e^2 + e) is about -1.41.
    // Penalised logits would give another figure, and a margin other than 3 - 2 = 1.
    EXPECT_NEAR(recorder->logprobValues(1)[0], logSoftmax(v, 1), 1e-5);
    EXPECT_LT(recorder->logprobValues(1)[0], logSoftmax(v, 0));
    EXPECT_NEAR(recorder->marginValues(1)[0], 1.0f, 1e-5);
}

}  // namespace murvel
