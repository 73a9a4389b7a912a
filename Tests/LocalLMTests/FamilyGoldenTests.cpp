// The qwen3, smollm3, gemma3 and gemma4 decoders against an independent float32 reference computed
// from the same dequantised weights of small random-weight models in each family's repository layout.
#include "LocalLM/Generation.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/ThreadPool.hpp"
#include "Support/GoldenModels.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>

namespace murvel {
namespace {

using namespace testing;

// Top-ten logits within 1e-3 relative, the best id, and the sum of all logits measured against the
// sum of their magnitudes (the sum itself can be near zero).
void expectLogitsMatch(const std::vector<float>& logits, const nlohmann::json& expected) {
    // The slack is relative plus a small absolute part, so a value near zero still has room: an
    // expected 8.0 may be off by 0.00801, an expected 0 by 0.00001. The at() call throws on an id
    // beyond the vocabulary instead of reading past the end.
    for (const auto& entry : expected["last_logits_top10"]) {
        int id = entry[0].get<int>();
        double value = entry[1].get<double>();
        EXPECT_NEAR(logits.at(std::size_t(id)), value, 1e-3 * std::abs(value) + 1e-5) << "token " << id;
    }
    // Entry 0 of the expected list has to be the leader, since its id is compared with the
    // position of our largest logit.
    auto best = std::max_element(logits.begin(), logits.end()) - logits.begin();
    EXPECT_EQ(best, expected["last_logits_top10"][0][0].get<int>());
    double checksum = std::accumulate(logits.begin(), logits.end(), 0.0);
    EXPECT_NEAR(checksum, expected["logits_checksum"].get<double>(), 1e-3 * expected["logits_abs_sum"].get<double>());
}

// A count of 0 asks the shared pool for all cores; the label only goes into the failure trace.
struct ThreadCount {
    int threads;
    const char* label;
};
constexpr ThreadCount threadCounts[] = {{1, "1 thread"}, {0, "all cores"}};

// GoogleTest builds a new fixture for each test, so each one loads its own model and may switch
// its precision without affecting the others.
class FamilyGolden : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        model = loadModel(goldenModelFolder(GetParam()), {ComputePrecision::reference});
        expected = goldenExpectations(GetParam());
    }
    // The thread count is shared beyond this fixture. Resetting it here also covers a test that
    // ends early while the count is still 1.
    void TearDown() override { ThreadPool::setSharedThreadCount(0); }

    std::shared_ptr<LanguageModel> model;
    nlohmann::json expected;
};

TEST_P(FamilyGolden, LastPositionLogitsMatchOnOneThreadAndAllCores) {
    for (const auto& count : threadCounts) {
        ThreadPool::setSharedThreadCount(count.threads);
        for (const auto& c : expected["cases"]) {
            SCOPED_TRACE(c["name"].get<std::string>() + ", " + count.label);
            // A forward extends the cache it is given, so each case needs a new one; otherwise the
            // previous case's tokens would count as context.
            KVCacheList cache = model->newCache();
            expectLogitsMatch(model->forward(caseIds(c), cache).toFloats(), c);
        }
    }
}

TEST_P(FamilyGolden, GreedyContinuationsMatchOnOneThreadAndAllCores) {
    for (const auto& count : threadCounts) {
        ThreadPool::setSharedThreadCount(count.threads);
        for (const auto& c : expected["cases"]) {
            SCOPED_TRACE(c["name"].get<std::string>() + ", " + count.label);
            auto want = c["greedy_ids"].get<std::vector<std::int32_t>>();
            // The length of the recorded continuation decides how many tokens are generated, so
            // the two vectors can be compared whole.
            EXPECT_EQ(greedy(*model, caseIds(c), int(want.size())), want);
        }
    }
}

TEST_P(FamilyGolden, PrefillInTwoChunksMatchesTheOneShotResult) {
    const auto& incremental = expected["incremental"];
    auto prompt = caseIds(incremental);
    auto chunks = incremental["chunks"].get<std::vector<int>>();
    // The chunks must cover the prompt exactly. A larger sum would make the spans below run past
    // its end, a smaller one would leave tokens unfed, so a mismatch stops the test here.
    ASSERT_EQ(std::accumulate(chunks.begin(), chunks.end(), 0), int(prompt.size()));

    KVCacheList whole = model->newCache();
    auto oneShot = model->forward(prompt, whole).toFloats();
    expectLogitsMatch(oneShot, incremental["one_shot"]);

    KVCacheList cache = model->newCache();
    // Each forward writes into this same buffer, which must hold the whole vocabulary; after the
    // loop it has the logits of the last chunk.
    std::vector<float> logits(std::size_t(model->vocabularySize()));
    std::span<const std::int32_t> rest(prompt);
    for (int chunk : chunks) {
        model->forward(rest.first(std::size_t(chunk)), cache, logits);
        rest = rest.subspan(std::size_t(chunk));
    }
    expectLogitsMatch(logits, incremental["incremental"]);
    // Our two runs are also compared with each other, over the whole vocabulary and not just the
    // top ten.
    for (std::size_t i = 0; i < logits.size(); ++i) ASSERT_NEAR(logits[i], oneShot[i], 1e-4) << "token " << i;
    // Each layer's offset must count the whole prompt, however it was split.
    for (const auto& layer : cache) EXPECT_EQ(layer->offset(), int(prompt.size()));
}

// The integer activation path, measured on these random-weight models: its largest top-ten logit
// deviation is about 0.003 (qwen3), 0.011 (smollm3), 0.004 (gemma3) and 0.022 (gemma4).
double fastPathTolerance(const std::string&) {
    // The argument is ignored: one bound serves all four families, a little over twice the largest
    // deviation of 0.022.
    return 0.05;
}

TEST_P(FamilyGolden, FastPathStaysWithinItsMeasuredToleranceAndKeepsAClearlyLeadingToken) {
    model->setPrecision(ComputePrecision::fast);
    const double tolerance = fastPathTolerance(GetParam());
    double worst = 0;
    for (const auto& c : expected["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        KVCacheList cache = model->newCache();
        auto logits = model->forward(caseIds(c), cache).toFloats();
        for (const auto& entry : c["last_logits_top10"])
            worst = std::max(worst, std::abs(double(logits[entry[0].get<std::size_t>()]) - entry[1].get<double>()));
        const auto& top = c["last_logits_top10"];
        // Two logits can each move by the tolerance towards each other, so only a lead above 0.1
        // must survive. Leaders at 9.30 and 9.15 may not swap, while 9.30 and 9.25 may.
        if (top[0][1].get<double>() - top[1][1].get<double>() > 2 * tolerance) {
            EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(), top[0][0].get<int>());
        }
    }
    EXPECT_LT(worst, tolerance);
    RecordProperty("fast_path_max_logit_error", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyGolden,
                         ::testing::Values("tiny-qwen3-4bit", "tiny-smollm3-4bit", "tiny-gemma3-4bit",
                                           "tiny-gemma4-4bit"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // Test names may not contain hyphens, so the five characters at each
                             // end are cut: "tiny-qwen3-4bit" has 15, and 5 from position 5 leave
                             // "qwen3". A model name without this prefix and suffix would be cut
                             // wrongly.
                             name = name.substr(5, name.size() - 10);  // "tiny-" … "-4bit"
                             return name;
                         });

}  // namespace
}  // namespace murvel
