/*
 * Runs the token generation loop on a small model and checks which tokens come out, why the loop
 * ends and how far the cache has advanced. A TokenIterator ties a prompt, the model and the
 * caller's cache together, and generate draws tokens from it until a limit, an end-of-sequence id,
 * the callback or a cancellation stops it. The cache stays with the caller, so its offset
 * afterwards shows how many tokens were really fed. Sampling is greedy throughout, which makes the
 * results repeatable. The suite shares one model, so a test that runs several iterators must give
 * each an empty cache.
 */
#include "LocalLM/ArrayOps.hpp"
#include "LocalLM/Error.hpp"
#include "LocalLM/Generation.hpp"
#include "LocalLM/ModelFactory.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

const std::vector<std::int32_t> quickBrownFox{316, 3570, 1153, 883, 603, 120};
const std::vector<std::int32_t> foxContinuation{293, 338, 336, 375, 509, 308};

class Generation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        model = loadModel(std::string(MURVEL_FIXTURES_DIR) + "/models/tiny-qwen2-4bit", {ComputePrecision::reference});
    }
    static void TearDownTestSuite() { model.reset(); }
    // Temperature 0 takes the largest logit, so the tokens can be compared with fixed ids. The
    // default step of 512 feeds the six-token prompt in one piece.
    static GenerateParameters greedy(int maxTokens, int prefillStep = 512) {
        GenerateParameters p;
        p.maxTokens = maxTokens;
        p.prefillStepSize = prefillStep;
        p.sampling.temperature = 0;
        return p;
    }
    static std::shared_ptr<LanguageModel> model;
};
std::shared_ptr<LanguageModel> Generation::model;

TEST_F(Generation, StopsAtMaxTokensAndExtendsTheCallersCache) {
    KVCacheList cache;
    TokenIterator iterator(quickBrownFox, *model, cache, greedy(6));
    auto result = generate(iterator, {});
    EXPECT_EQ(result.tokens, foxContinuation);
    EXPECT_EQ(result.stopReason, StopReason::maxTokens);
    EXPECT_EQ(result.promptTokenCount, 6);
    ASSERT_EQ(cache.size(), 4u);
    EXPECT_EQ(cache[0]->offset(), 6 + 5);  // the last sampled token is not fed yet
    EXPECT_GE(result.promptTime, 0);
}

TEST_F(Generation, PrefillStepsDoNotChangeTheTokens) {
    // The steps cover single tokens, an even split, a remainder of one (5 + 1), an exact fit and a
    // step longer than the prompt.
    for (int step : {1, 2, 5, 6, 512}) {
        KVCacheList cache;
        TokenIterator iterator(quickBrownFox, *model, cache, greedy(6, step));
        EXPECT_EQ(generate(iterator, {}).tokens, foxContinuation) << "step " << step;
        EXPECT_EQ(cache[0]->offset(), 11);
    }
}

TEST_F(Generation, APrefillStepBelowOneIsRefused) {
    for (int step : {0, -1}) {
        KVCacheList cache;
        // The constructor itself must throw, before generate is called.
        EXPECT_THROW(TokenIterator(quickBrownFox, *model, cache, greedy(6, step)), LocalLMError) << "step " << step;
    }
}

TEST_F(Generation, EndOfSequenceCallbackAndCancellationEndTheLoop) {
    KVCacheList cache;
    TokenIterator eos(quickBrownFox, *model, cache, greedy(20));
    // The third expected token, 336, serves as the end id: 293 and 338 are returned, and the end
    // token itself is left out.
    auto r = generate(eos, {foxContinuation[2]});
    EXPECT_EQ(r.tokens, std::vector<std::int32_t>(foxContinuation.begin(), foxContinuation.begin() + 2));
    EXPECT_EQ(r.stopReason, StopReason::endOfSequence);

    // Without clearing, the next iterator would continue after the tokens of the previous run.
    cache.clear();
    TokenIterator stopping(quickBrownFox, *model, cache, greedy(20));
    std::vector<std::size_t> seen;
    // The callback gets all tokens so far after each new one, and the token on which it says stop
    // stays in the result.
    r = generate(stopping, {}, [&](const std::vector<std::int32_t>& so) {
        seen.push_back(so.size());
        return so.size() == 3 ? GenerateDisposition::stop : GenerateDisposition::more;
    });
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(r.tokens.size(), 3u);
    EXPECT_EQ(r.stopReason, StopReason::callback);

    cache.clear();
    TokenIterator cancelled(quickBrownFox, *model, cache, greedy(20));
    int asked = 0;
    // The first two questions are answered no and the third yes, which leaves two tokens.
    r = generate(cancelled, {}, {}, [&] { return ++asked > 2; });
    EXPECT_EQ(r.tokens.size(), 2u);
    EXPECT_EQ(r.stopReason, StopReason::cancelled);

    // A long prompt stops between its chunks; the cache keeps the chunks fed.
    cache.clear();
    // With a step of 2 the question also comes between prompt chunks: the first no lets two ids
    // in, the second answer cancels before the other four.
    TokenIterator midPrompt(quickBrownFox, *model, cache, greedy(20, 2));
    asked = 0;
    r = generate(midPrompt, {}, {}, [&] { return ++asked > 1; });
    EXPECT_TRUE(r.tokens.empty());
    EXPECT_EQ(r.stopReason, StopReason::cancelled);
    EXPECT_EQ(cache[0]->offset(), 2);
}

// Records what it sees and pushes the model's favourite out of reach.
struct Banning : LogitProcessor {
    std::vector<std::int32_t> sampled;
    bool prompted = false;
    void prompt(std::span<const std::int32_t>) override { prompted = true; }
    Array process(const Array& logits) override {
        auto v = logits.toFloats();
        // With the largest logit pushed down, greedy sampling must take the runner-up; the shape
        // is kept as it came.
        v[std::size_t(argMax(v))] = -1e9f;
        return Array::fromFloats(v, logits.shape());
    }
    void didSample(const Array& token) override { sampled.push_back(token.itemInt()); }
};

TEST_F(Generation, TheObserverSeesLogitsBeforeTheProcessorChangesThem) {
    KVCacheList cache;
    Banning banning;
    std::vector<std::int32_t> favourites;
    // The iterator gets a pointer to the processor, so banning is declared first and outlives it.
    TokenIterator iterator(quickBrownFox, *model, cache, greedy(3), &banning, std::nullopt,
                           [&](const Array& logits) { favourites.push_back(argMax(logits, -1).itemInt()); });
    auto r = generate(iterator, {});
    EXPECT_TRUE(banning.prompted);
    EXPECT_EQ(banning.sampled, r.tokens);
    ASSERT_EQ(favourites.size(), 3u);
    // The first favourite is still 293 although that token was banned, so the observer ran before
    // the processor.
    EXPECT_EQ(favourites[0], foxContinuation[0]);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(r.tokens[i], favourites[i]);
}

TEST_F(Generation, RejectsInputTheModelCannotTake) {
    KVCacheList cache;
    std::vector<std::int32_t> none;
    EXPECT_THROW(TokenIterator(none, *model, cache, greedy(1)), LocalLMError);
    // The vocabulary has 4096 entries, so 4096 is the first id out of range.
    std::vector<std::int32_t> outside{5, 4096};
    EXPECT_THROW(TokenIterator(outside, *model, cache, greedy(1)), LocalLMError);
    // A single layer cache does not fit a model of four layers.
    KVCacheList wrong{std::make_shared<GrowingKVCache>()};
    EXPECT_THROW(TokenIterator(quickBrownFox, *model, wrong, greedy(1)), LocalLMError);
}

}  // namespace
}  // namespace murvel
