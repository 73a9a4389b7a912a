// The product's path (integer activations) against the float reference path on every golden model:
// the logits that matter, the greedy continuations and the independence from how a prompt is fed.
#include "LocalLM/Generation.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "Support/GoldenModels.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>

namespace murvel {
namespace {

using namespace testing;

constexpr double logitTolerance = 0.05;

// Feeds the prompt in pieces of the given sizes into one cache; returns the last logits.
std::vector<float> fedInPieces(LanguageModel& model, KVCacheList& cache, std::span<const std::int32_t> prompt,
                               const std::vector<int>& pieces) {
    std::vector<float> logits(std::size_t(model.vocabularySize()));
    for (int piece : pieces) {
        model.forward(prompt.first(std::size_t(piece)), cache, logits);
        prompt = prompt.subspan(std::size_t(piece));
    }
    return logits;
}

// Largest difference over the vocabulary, relative to the largest logit magnitude.
double relativeDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double scale = 1e-6, worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        scale = std::max(scale, double(std::abs(a[i])));
        worst = std::max(worst, double(std::abs(a[i] - b[i])));
    }
    return worst / scale;
}

class FastPath : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        model = loadModel(goldenModelFolder(GetParam()), {ComputePrecision::fast});
        expected = goldenExpectations(GetParam());
    }
    std::shared_ptr<LanguageModel> model;
    nlohmann::json expected;
};

TEST_P(FastPath, TopTenLogitsStayWithinFiveHundredthsOfTheReferencePath) {
    double worst = 0;
    for (const auto& c : expected["cases"]) {
        model->setPrecision(ComputePrecision::reference);
        auto reference = lastLogits(*model, caseIds(c));
        model->setPrecision(ComputePrecision::fast);
        auto fast = lastLogits(*model, caseIds(c));
        for (const auto& entry : c["last_logits_top10"]) {
            auto id = entry[0].get<std::size_t>();
            worst = std::max(worst, double(std::abs(fast[id] - reference[id])));
        }
    }
    std::cout << GetParam() << ": largest top-10 deviation from the reference path " << worst << "\n";
    EXPECT_LT(worst, logitTolerance);
}

TEST_P(FastPath, GreedyContinuationsMatchWhereTheGoldenMarginAllows) {
    for (const auto& c : expected["cases"]) {
        if (c["greedy_min_margin"].get<double>() <= logitTolerance) continue;
        auto want = c["greedy_ids"].get<std::vector<std::int32_t>>();
        EXPECT_EQ(greedy(*model, caseIds(c), int(want.size())), want) << c["ids"].dump();
    }
}

TEST_P(FastPath, OneShotChunkedTokenByTokenAndReusedPrefillAgree) {
    // The longest case reaches past the sliding windows of the gemma models.
    std::vector<std::int32_t> prompt;
    for (const auto& c : expected["cases"])
        if (c["ids"].size() > prompt.size()) prompt = caseIds(c);
    const int n = int(prompt.size());
    KVCacheList whole = model->newCache();
    auto oneShot = fedInPieces(*model, whole, prompt, {n});

    KVCacheList chunked = model->newCache();
    EXPECT_LT(relativeDifference(oneShot, fedInPieces(*model, chunked, prompt, {n / 3, n / 3, n - 2 * (n / 3)})), 1e-3);
    KVCacheList single = model->newCache();
    EXPECT_LT(relativeDifference(oneShot, fedInPieces(*model, single, prompt, std::vector<int>(std::size_t(n), 1))),
              1e-3);

    // A prompt cache kept from a shorter prompt and extended, as the runtime reuses it.
    KVCacheList reused = model->newCache();
    const int kept = std::min(n - 4, 12);
    fedInPieces(*model, reused, prompt, {kept + 2});
    ASSERT_TRUE(canTrimPromptCache(reused));
    ASSERT_EQ(trimPromptCache(reused, 2), 2);
    std::span<const std::int32_t> rest(prompt);
    EXPECT_LT(relativeDifference(oneShot, fedInPieces(*model, reused, rest.subspan(std::size_t(kept)), {n - kept})),
              1e-3);
}

// Whole or token by token, the last token's arithmetic is its own: the same bits, which lets a chunk's last
// layer run for its last token alone.
TEST_P(FastPath, APromptFedWholeOrTokenByTokenGivesTheSameBits) {
    std::vector<std::int32_t> prompt;
    for (const auto& c : expected["cases"])
        if (c["ids"].size() > prompt.size()) prompt = caseIds(c);
    const int n = int(prompt.size());
    KVCacheList whole = model->newCache(), single = model->newCache();
    const auto oneShot = fedInPieces(*model, whole, prompt, {n});
    const auto byToken = fedInPieces(*model, single, prompt, std::vector<int>(std::size_t(n), 1));
    for (std::size_t i = 0; i < oneShot.size(); ++i) ASSERT_EQ(oneShot[i], byToken[i]) << i;
    // The caches hold the same rows too: the next step agrees.
    std::vector<float> a(oneShot.size()), b(oneShot.size());
    const std::int32_t next = prompt.front();
    model->forward(std::span<const std::int32_t>(&next, 1), whole, a);
    model->forward(std::span<const std::int32_t>(&next, 1), single, b);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(GoldenModels, FastPath,
                         ::testing::Values("tiny-qwen2-4bit", "tiny-qwen3-4bit", "tiny-smollm3-4bit",
                                           "tiny-gemma3-4bit", "tiny-gemma4-4bit"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(5, name.size() - 10);  // "tiny-" … "-4bit"
                         });

}  // namespace
}  // namespace murvel
