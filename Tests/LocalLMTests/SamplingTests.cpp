/*
 * Checks how logits become a token, and how repeated tokens are made less likely beforehand. The
 * sampler tests build their parameters through one helper with a fixed seed, then draw often
 * enough to compare frequencies or the set of tokens seen with hand-computed values. The penalty
 * tests change logits directly, with no sampler involved: the window is filled from a prompt, then
 * moved on token by token.
 */
#include "LocalLM/Sampling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

namespace murvel {
namespace {

// The fixed default seed keeps the counting tests repeatable, so their tolerances pass or fail the
// same way on each run. A top-p of 1 leaves all tokens in play.
SamplingParameters withTemperature(float temperature, float topP = 1.0f, std::optional<std::uint64_t> seed = 7) {
    SamplingParameters p;
    p.temperature = temperature;
    p.topP = topP;
    p.seed = seed;
    return p;
}

// Indices 1 and 2 tie at 3 and the lower one must win. Both overloads, span and Array, have to
// agree.
TEST(Sampler, TemperatureZeroTakesTheFirstLargestLogit) {
    Sampler sampler(withTemperature(0));
    std::vector<float> logits{1, 3, 3, -2};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sampler.sample(std::span<const float>(logits)), 1);
    EXPECT_EQ(sampler.sample(Array::fromFloats(logits, {1, 4})).itemInt(), 1);
}

TEST(Sampler, ASeedMakesDrawsReproducible) {
    std::vector<float> logits(50);
    for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = float(i % 7) * 0.3f;
    auto draw = [&](std::uint64_t seed) {
        Sampler sampler(withTemperature(1.0f, 0.9f, seed));
        std::vector<std::int32_t> out;
        for (int i = 0; i < 40; ++i) out.push_back(sampler.sample(std::span<const float>(logits)));
        return out;
    };
    EXPECT_EQ(draw(42), draw(42));
    EXPECT_NE(draw(42), draw(43));
}

TEST(Sampler, DrawsFollowTheTemperedDistribution) {
    std::vector<float> logits{0.0f, std::log(3.0f)};  // probabilities 1/4, 3/4 at temperature 1
    Sampler sampler(withTemperature(1.0f));
    int ones = 0;
    const int n = 8000;
    for (int i = 0; i < n; ++i) ones += sampler.sample(std::span<const float>(logits));
    // The standard deviation of this share is about 0.005 for 8000 draws, so 0.03 leaves room for
    // chance yet still notices a wrong temperature.
    EXPECT_NEAR(double(ones) / n, 0.75, 0.03);
    Sampler cold(withTemperature(0.5f));  // squares the odds: 9 to 1
    ones = 0;
    for (int i = 0; i < n; ++i) ones += cold.sample(std::span<const float>(logits));
    EXPECT_NEAR(double(ones) / n, 0.9, 0.03);
}

TEST(Sampler, TopPKeepsTheSmallestSetReachingTheMass) {
    std::vector<float> logits{std::log(0.6f), std::log(0.3f), std::log(0.1f)};
    struct Case {
        float topP;
        std::set<std::int32_t> allowed;
    };
    // The cut is measured before the temperature is applied. At 1.5 the probabilities flatten to
    // about 0.52, 0.33 and 0.16, whose first two reach only 0.843, so a cut at 0.85 made
    // afterwards would let token 2 in.
    const Case cases[] = {{0.5f, {0}}, {0.85f, {0, 1}}, {0.95f, {0, 1, 2}}, {1.0f, {0, 1, 2}}};
    for (const auto& c : cases) {
        Sampler sampler(withTemperature(1.5f, c.topP));
        std::set<std::int32_t> seen;
        for (int i = 0; i < 3000; ++i) seen.insert(sampler.sample(std::span<const float>(logits)));
        EXPECT_EQ(seen, c.allowed) << "top-p " << c.topP;
    }
}

TEST(Sampler, TopPOverALargeVocabularyStaysExact) {
    // Five tokens hold 85 % of the mass, 20000 weak ones the rest.
    std::vector<float> logits(20005, 0.0f);
    for (int i = 0; i < 5; ++i) logits[std::size_t(i)] = 10.0f;
    Sampler narrow(withTemperature(1.0f, 0.8f));
    for (int i = 0; i < 300; ++i) EXPECT_LT(narrow.sample(std::span<const float>(logits)), 5);
    // Reaching 0.9 takes about 7000 weak tokens, which hold some 6 % of the kept mass: around 6 of
    // 100 draws.
    Sampler wide(withTemperature(1.0f, 0.9f));  // reaches into the weak tokens
    int weak = 0;
    for (int i = 0; i < 100; ++i) weak += wide.sample(std::span<const float>(logits)) >= 5;
    EXPECT_GT(weak, 0);
    EXPECT_LT(weak, 30);
}

TEST(RepetitionPenalty, PenalisesEachDistinctTokenOfTheWindowOnce) {
    RepetitionPenalty penalty(2.0f, 3);
    std::vector<std::int32_t> prompt{5, 1, 2, 2};
    penalty.prompt(prompt);  // window: 1, 2, 2
    std::vector<float> logits{4, 4, -4, 4, 4, 4};
    penalty.apply(logits);
    // A positive logit is divided and a negative one multiplied, so both sink. Token 2 is in the
    // window twice but goes from -4 to -8, not -16; token 5 has already left the window.
    EXPECT_EQ(logits, (std::vector<float>{4, 2, -8, 4, 4, 4}));
    penalty.didSample(Array::fromInts({3}));  // window: 2, 2, 3
    penalty.didSample(Array::fromInts({4}));  // window: 2, 3, 4
    Array out = penalty.process(Array::fromFloats({4, 4, 4, 4, 4, 4}));
    EXPECT_EQ(out.toFloats(), (std::vector<float>{4, 4, 2, 2, 2, 4}));
}

TEST(RepetitionPenalty, IsMadeOnlyWhenAPenaltyIsSet) {
    SamplingParameters p;
    EXPECT_EQ(makeLogitProcessor(p), nullptr);
    // Zero counts as no penalty, just like an unset value.
    p.repetitionPenalty = 0.0f;
    EXPECT_EQ(makeLogitProcessor(p), nullptr);
    p.repetitionPenalty = 1.3f;
    EXPECT_NE(makeLogitProcessor(p), nullptr);
}

}  // namespace
}  // namespace murvel
