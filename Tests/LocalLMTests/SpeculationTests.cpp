// Guessed tokens checked in one pass: the pass gives every position the bits of feeding the tokens one
// at a time, so greedy generation with guesses returns exactly the tokens it returns without them.
#include "LocalLM/Generation.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/Speculation.hpp"
#include "LocalLM/ThreadPool.hpp"
#include "Support/GoldenModels.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace murvel {
namespace {

using namespace testing;

constexpr int threadCounts[] = {1, 2, 3, 0};  // 0: all cores

// The longest recorded prompt of a golden model.
std::vector<std::int32_t> longestPrompt(const std::string& name) {
    std::vector<std::int32_t> prompt;
    // Kept in a named variable because the loop walks a reference into it; a temporary document
    // could be destroyed before the first case is read.
    const nlohmann::json expected = goldenExpectations(name);
    for (const auto& c : expected["cases"])
        if (c["ids"].size() > prompt.size()) prompt = caseIds(c);
    return prompt;
}

struct Generated {
    std::vector<std::int32_t> tokens;
    DraftStatistics drafts;
};

// Runs one greedy generation from a fresh cache. A maxDrafts of 0 turns guessing off, which gives
// the baseline the guessed runs are compared with.
Generated generateGreedy(LanguageModel& model, const std::vector<std::int32_t>& prompt, int steps, int maxDrafts,
                   std::vector<std::int32_t> reference = {}, std::optional<float> penalty = std::nullopt) {
    GenerateParameters parameters;
    parameters.maxTokens = steps;
    parameters.sampling.temperature = 0;
    parameters.sampling.repetitionPenalty = penalty;
    parameters.drafts.maxTokens = maxDrafts;
    parameters.drafts.reference = std::move(reference);
    // The iterator gets a raw pointer, so this owner must outlive it. Without a penalty the
    // pointer is null.
    auto processor = makeLogitProcessor(parameters.sampling);
    KVCacheList cache = model.newCache();
    TokenIterator iterator(prompt, model, cache, parameters, processor.get());
    Generated run;
    while (auto t = iterator.next()) run.tokens.push_back(*t);
    run.drafts = iterator.draftStatistics();
    // The last token is returned but not yet fed, hence the minus one: a prompt of 10 and 24
    // tokens leave the offset at 33. Rejected guesses left in the cache would make it larger.
    EXPECT_EQ(cache.front()->offset(), int(prompt.size() + run.tokens.size()) - 1);
    return run;
}

class Speculation : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { model = loadModel(goldenModelFolder(GetParam()), {ComputePrecision::fast}); }
    // The thread count belongs to the shared pool, not to this fixture, so it is put back for the
    // tests that follow.
    void TearDown() override { ThreadPool::setSharedThreadCount(0); }
    std::shared_ptr<LanguageModel> model;
};

TEST_P(Speculation, EveryPositionOfOnePassHasTheBitsOfOneTokenAtATime) {
    const auto prompt = longestPrompt(GetParam());
    const std::size_t V = std::size_t(model->vocabularySize()), base = prompt.size() / 2;
    const std::span<const std::int32_t> all(prompt);
    for (int threads : threadCounts) {
        ThreadPool::setSharedThreadCount(threads);
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // Both caches take the same first half of the prompt, so any later difference comes from
        // how the second half is fed.
        KVCacheList single = model->newCache(), batched = model->newCache();
        std::vector<float> one(V);
        model->forward(all.first(base), single, one);
        model->forward(all.first(base), batched, one);
        std::vector<float> rows((prompt.size() - base) * V);
        // Writes one row of V logits per token fed. With a prompt of 10, base is 5 and position 7
        // is found in row 2, starting at 2 * V.
        model->forwardAll(all.subspan(base), batched, rows);
        for (std::size_t t = base; t < prompt.size(); ++t) {
            model->forward(all.subspan(t, 1), single, one);
            // Compared without a tolerance: a tiny difference could flip a near tie and change the
            // greedy token. The assertion stops at the first bad position, since later ones build
            // on the same cache.
            ASSERT_TRUE(std::equal(one.begin(), one.end(), rows.begin() + std::ptrdiff_t((t - base) * V)))
                << "position " << t;
        }
        EXPECT_EQ(batched.front()->offset(), single.front()->offset());
    }
}

TEST_P(Speculation, GreedyTokensAreTheSameWithAndWithoutGuesses) {
    const auto prompt = longestPrompt(GetParam());
    constexpr int steps = 24;
    for (int threads : threadCounts) {
        ThreadPool::setSharedThreadCount(threads);
        for (std::optional<float> penalty : {std::optional<float>{}, std::optional<float>{1.2f}}) {
            SCOPED_TRACE(std::to_string(threads) + " threads" + (penalty ? ", repetition penalty" : ""));
            const Generated plain = generateGreedy(*model, prompt, steps, 0, {}, penalty);
            // A run that ended early would leave fewer tokens to compare and make the count of
            // taken guesses below meaningless.
            ASSERT_EQ(plain.tokens.size(), std::size_t(steps));
            EXPECT_EQ(plain.drafts.passes, 0);

            // The previous request's prompt and answer as the reference: the guesses are right...
            std::vector<std::int32_t> right(prompt.begin(), prompt.end() - 2);
            // Together with the line above this restores the whole prompt; the answer then follows
            // it directly, so a match on the prompt's end leads into the right tokens.
            right.insert(right.end(), prompt.end() - 2, prompt.end());
            right.insert(right.end(), plain.tokens.begin(), plain.tokens.end());
            // ... or right up to a wrong token every few positions.
            std::vector<std::int32_t> wrong = right;
            // Spoils answer tokens 3, 8, 13, 18 and 23, so correct guesses are followed by one
            // that must be rejected. The modulo keeps the changed id inside the vocabulary.
            for (std::size_t i = prompt.size() + 3; i < wrong.size(); i += 5)
                wrong[i] = (wrong[i] + 1) % model->vocabularySize();

            // With the empty reference, guesses can come only from repeats in the sequence itself.
            for (const auto& reference : {right, wrong, std::vector<std::int32_t>{}}) {
                const Generated guessed = generateGreedy(*model, prompt, steps, 8, reference, penalty);
                EXPECT_EQ(guessed.tokens, plain.tokens);
                EXPECT_LE(guessed.drafts.taken, guessed.drafts.guessed);
                // The tokens must match for all models, but a gain is demanded only where one pass
                // can check several guesses, and only with the correct reference: more than 12 of
                // the 24 tokens.
                if (model->forwardsAllInOnePass() && reference == right) {
                    EXPECT_GT(guessed.drafts.taken, steps / 2);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(GoldenModels, Speculation,
                         ::testing::Values("tiny-qwen2-4bit", "tiny-qwen3-4bit", "tiny-smollm3-4bit",
                                           "tiny-gemma3-4bit", "tiny-gemma4-4bit"),
                         [](const auto& info) {
                             // Test names may not contain dashes, so five characters are cut from
                             // each end: "tiny-qwen2-4bit" has 15, and the 5 left from position 5
                             // are "qwen2".
                             std::string name = info.param;
                             return name.substr(5, name.size() - 10);  // "tiny-" … "-4bit"
                         });

// The drafter looks for an earlier occurrence of the sequence's last tokens, at least two of them,
// and proposes what came next. A longer match beats a shorter one, and the reference is preferred
// to the sequence's own text when both match equally well.
TEST(TokenDrafter, GuessesWhatFollowedTheLatestMatch) {
    struct Case {
        const char* what;
        std::vector<std::int32_t> reference, sequence;
        int count;
        std::vector<std::int32_t> want;
    };
    // In the loop case the ending 1, 2 also occurs just before, followed by 1, 2. That is where
    // the known text ends, so the guess goes on through its own tokens to fill all five places.
    const Case cases[] = {
        {"the reference's continuation", {1, 2, 3, 4, 5, 6}, {9, 2, 3}, 3, {4, 5, 6}},
        {"the count caps the guess", {1, 2, 3, 4, 5, 6}, {9, 2, 3}, 2, {4, 5}},
        {"nothing past the reference's end", {1, 2, 3, 4}, {2, 3}, 5, {4}},
        {"the longest match wins", {5, 3, 7, 1, 2, 3, 8}, {1, 2, 3}, 1, {8}},
        {"the reference before the sequence", {2, 3, 7}, {2, 3, 9, 2, 3}, 1, {7}},
        {"the sequence's own earlier text", {}, {4, 5, 6, 1, 4, 5}, 2, {6, 1}},
        {"the latest of several", {}, {4, 5, 6, 4, 5, 7, 4, 5}, 1, {7}},
        {"a loop goes on", {}, {8, 1, 2, 1, 2}, 5, {1, 2, 1, 2, 1}},
        {"one token alone is no match", {3, 4}, {9, 3}, 2, {}},
        {"no match", {1, 2, 3}, {4, 5}, 3, {}},
        {"a sequence too short", {1, 2}, {1}, 3, {}},
    };
    for (const Case& c : cases) {
        // A new drafter per case, so no reference or match carries over from the one before.
        TokenDrafter drafter;
        drafter.setReference(c.reference);
        EXPECT_EQ(drafter.draft(c.sequence, c.count), c.want) << c.what;
    }
}

TEST(DraftBudget, GrowsWhileGuessesAreTakenAndPausesAfterAMiss) {
    // The 8 is the ceiling: a fully taken guess of 4 raises the length to 8, and another full
    // success leaves it there.
    DraftBudget budget(8);
    EXPECT_EQ(budget.lengthNow(), DraftBudget::initialLength);
    budget.record(4, 4);
    EXPECT_EQ(budget.lengthNow(), 8);
    budget.record(8, 8);
    EXPECT_EQ(budget.lengthNow(), 8);
    // The arguments are tokens guessed, then tokens taken. After 2 of 8 the next guess is 3 long,
    // one more than was taken.
    budget.record(8, 2);
    EXPECT_EQ(budget.lengthNow(), 3);
    // Misses in a row pause guessing for 2, then 4 steps.
    budget.record(3, 0);
    // Asking for the length also uses up one step of the pause, so the number of calls matters
    // here: two return 0 and the third allows a guess again.
    EXPECT_EQ(budget.lengthNow(), 0);
    EXPECT_EQ(budget.lengthNow(), 0);
    const int length = budget.lengthNow();
    EXPECT_GT(length, 0);
    // A second miss with no success in between doubles the pause to four steps.
    budget.record(length, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(budget.lengthNow(), 0);
    EXPECT_GT(budget.lengthNow(), 0);
}

}  // namespace
}  // namespace murvel
