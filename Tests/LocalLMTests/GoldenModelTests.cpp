// The engine against logits and greedy continuations that an independent float32 implementation
// computed from the same dequantised weights of a small trained model.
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

const std::string modelName = "tiny-qwen2-4bit";
constexpr std::int32_t imEnd = 4095;

// Measured on this model: the integer activation path deviates from the float logits by at most
// about 0.002 (logits span roughly -10..11); the test holds it to 0.05.
constexpr double fastPathTolerance = 0.05;

// The model is loaded once and shared by all tests here, so a precision set by one test would
// carry over to the next. TearDown puts the reference path back after each test; the thread count
// is not covered and must be reset by the tests that change it.
class GoldenModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { model = loadModel(goldenModelFolder(modelName), {ComputePrecision::reference}); }
    static void TearDownTestSuite() { model.reset(); }
    void TearDown() override { model->setPrecision(ComputePrecision::reference); }
    static std::shared_ptr<LanguageModel> model;
};
std::shared_ptr<LanguageModel> GoldenModel::model;

TEST_F(GoldenModel, ReferencePathMatchesTheLogitsWithinOneThousandth) {
    // The expectations are held in a variable because the loop refers into them; looping directly
    // over a member of the temporary would leave a dangling reference.
    const auto all = goldenExpectations(modelName);
    for (const auto& c : all["cases"]) {
        SCOPED_TRACE(c["prompt"].get<std::string>());
        auto logits = lastLogits(*model, caseIds(c));
        ASSERT_EQ(logits.size(), 4096u);
        for (const auto& entry : c["last_logits_top10"]) {
            int id = entry[0].get<int>();
            double expected = entry[1].get<double>();
            EXPECT_NEAR(logits[std::size_t(id)], expected, 1e-3 * std::abs(expected) + 1e-5) << "token " << id;
        }
        std::vector<int> order(logits.size());
        std::iota(order.begin(), order.end(), 0);
        // Only the first ten places are sorted, by falling logit; the order of the remaining ids
        // is unspecified.
        std::partial_sort(order.begin(), order.begin() + 10, order.end(),
                          [&](int a, int b) { return logits[std::size_t(a)] > logits[std::size_t(b)]; });
        EXPECT_EQ(order[0], c["last_logits_top10"][0][0].get<int>());
        // The start value 0.0 makes the sum run in double; an integer 0 would truncate at each
        // addition.
        double checksum = std::accumulate(logits.begin(), logits.end(), 0.0);
        double expectedSum = c["logits_checksum"].get<double>();
        EXPECT_NEAR(checksum, expectedSum, 1e-3 * std::abs(expectedSum));
    }
}

TEST_F(GoldenModel, ReferencePathReproducesTheGreedyContinuations) {
    const auto all = goldenExpectations(modelName);
    for (const auto& c : all["cases"]) {
        SCOPED_TRACE(c["prompt"].get<std::string>());
        auto expected = c["greedy_ids"].get<std::vector<std::int32_t>>();
        EXPECT_EQ(greedy(*model, caseIds(c), int(expected.size()), imEnd), expected);
    }
}

TEST_F(GoldenModel, FastPathStaysWithinItsMeasuredToleranceAndKeepsTopTenAndConfidentGreedyIds) {
    model->setPrecision(ComputePrecision::fast);
    double worst = 0;
    const auto all = goldenExpectations(modelName);
    for (const auto& c : all["cases"]) {
        SCOPED_TRACE(c["prompt"].get<std::string>());
        auto logits = lastLogits(*model, caseIds(c));
        std::vector<int> top;
        for (const auto& entry : c["last_logits_top10"]) {
            int id = entry[0].get<int>();
            // The deviation is taken from the golden values, not from our own reference path, and
            // the largest one over all cases is checked after the loop.
            worst = std::max(worst, std::abs(double(logits[std::size_t(id)]) - entry[1].get<double>()));
            top.push_back(id);
        }
        std::vector<int> order(logits.size());
        std::iota(order.begin(), order.end(), 0);
        std::partial_sort(order.begin(), order.begin() + 10, order.end(),
                          [&](int a, int b) { return logits[std::size_t(a)] > logits[std::size_t(b)]; });
        // Ranks may swap only among logits closer than the tolerance: every golden top-10 id clearly
        // above the golden tenth must be in our top ten, and the best one must be ours.
        double tenth = c["last_logits_top10"][9][1].get<double>();
        std::vector<int> mine(order.begin(), order.begin() + 10);
        for (const auto& entry : c["last_logits_top10"])
            if (entry[1].get<double>() > tenth + 2 * fastPathTolerance) {
                EXPECT_NE(std::find(mine.begin(), mine.end(), entry[0].get<int>()), mine.end()) << entry[0];
            }
        // The same reasoning applies to first place: it is only required to hold when the golden
        // lead is above 0.1.
        if (c["last_logits_top10"][0][1].get<double>() - c["last_logits_top10"][1][1].get<double>() >
            2 * fastPathTolerance) {
            EXPECT_EQ(order[0], top[0]);
        }
        // Each chosen token is fed back, so one swapped choice would change everything after it.
        // The continuation is therefore compared only if its recorded smallest margin exceeds what
        // two deviations can close.
        if (c["greedy_min_margin"].get<double>() > 2 * fastPathTolerance) {
            auto expected = c["greedy_ids"].get<std::vector<std::int32_t>>();
            EXPECT_EQ(greedy(*model, caseIds(c), int(expected.size()), imEnd), expected);
        }
    }
    EXPECT_LT(worst, fastPathTolerance);
    RecordProperty("fast_path_max_logit_error", std::to_string(worst));
    std::cout << "fast path: largest top-10 logit deviation " << worst << "\n";
}

TEST_F(GoldenModel, ResultsDoNotDependOnTheThreadCount) {
    auto c = goldenExpectations(modelName)["cases"][0];
    model->setPrecision(ComputePrecision::fast);
    // The pool is shared, so the count goes back to 0, all cores, once both runs are done. The
    // vectors must then be equal to the bit, with no tolerance.
    ThreadPool::setSharedThreadCount(1);
    auto one = lastLogits(*model, caseIds(c));
    ThreadPool::setSharedThreadCount(3);
    auto three = lastLogits(*model, caseIds(c));
    ThreadPool::setSharedThreadCount(0);
    EXPECT_EQ(one, three);
}

// The engine takes fewer threads between tokens when the machine gets busy: a continuation must come
// out the same to the bit whatever the count did on the way.
TEST_F(GoldenModel, ResultsDoNotChangeWhenTheActiveThreadCountChangesBetweenTokens) {
    auto prompt = caseIds(goldenExpectations(modelName)["cases"][1]);
    model->setPrecision(ComputePrecision::fast);
    // The pool is created with four threads, the highest count used below; the active count then
    // varies within it.
    ThreadPool::setSharedThreadCount(4);
    // Decodes greedily from a new cache and returns the logits gathered on the way. The counts are
    // used in rotation: {4, 1, 3, 2} runs the prompt on 4 threads and the seven steps on 1, 3, 2,
    // 4, 1, 3 and 2, while {4} stays at 4.
    auto decode = [&](const std::vector<int>& counts) {
        KVCacheList cache = model->newCache();
        std::vector<float> logits(4096), all;
        ThreadPool::shared().setActiveThreadCount(counts[0]);
        model->forward(prompt, cache, logits);
        for (std::size_t step = 1; step < 8; ++step) {
            // The logits are saved before the next forward, which writes over the same buffer.
            // Seven sets of 4096 make 28,672 values to compare.
            all.insert(all.end(), logits.begin(), logits.end());
            // The next token comes from the run's own logits, so a difference large enough to
            // change the choice would also show in the later steps.
            auto next = std::int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
            ThreadPool::shared().setActiveThreadCount(counts[step % counts.size()]);
            model->forward(std::span<const std::int32_t>(&next, 1), cache, logits);
        }
        return all;
    };
    auto steady = decode({4});
    auto moving = decode({4, 1, 3, 2});
    // The count is reset before the comparison, because TearDown restores only the precision.
    ThreadPool::setSharedThreadCount(0);
    EXPECT_EQ(steady, moving);
}

TEST_F(GoldenModel, PrefillInChunksMatchesOneForward) {
    auto prompt = caseIds(goldenExpectations(modelName)["cases"][2]);
    KVCacheList whole = model->newCache(), chunked = model->newCache();
    auto expected = model->forward(prompt, whole).toFloats();
    std::vector<float> logits(4096);
    std::span<const std::int32_t> all(prompt);
    // The pieces are tokens 0 to 2, 3 to 6 and the rest from 7, so the prompt must be longer than
    // seven tokens. All three go into one cache and one buffer, which ends up with the logits of
    // the last piece.
    model->forward(all.first(3), chunked, logits);
    model->forward(all.subspan(3, 4), chunked, logits);
    model->forward(all.subspan(7), chunked, logits);
    // A small difference is allowed here because this is the float path; the offset then confirms
    // that each token was counted once.
    for (std::size_t i = 0; i < logits.size(); ++i) ASSERT_NEAR(logits[i], expected[i], 1e-4) << i;
    EXPECT_EQ(chunked[0]->offset(), int(prompt.size()));
}

}  // namespace
}  // namespace murvel
