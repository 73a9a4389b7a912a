#include "LocalLM/ModelFactory.hpp"
#include "ModelRuntime/PromptCacheSession.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace murvel {
namespace {

// A generation cancelled between its prompt's chunks leaves the chunks it fed; the next generation of
// that prompt (or one a key longer) reuses them instead of starting again.
TEST(PromptCacheSession, KeepsThePromptChunksACancelledGenerationFed) {
    auto model = loadModel(std::string(MURVEL_FIXTURES_DIR) + "/models/tiny-qwen2-4bit", {ComputePrecision::reference});
    const std::vector<std::int32_t> prompt{316, 3570, 1153, 883, 603, 120};
    PromptCacheSession session;
    session.run(*model, prompt, std::nullopt, [&](const std::vector<std::int32_t>& input, KVCacheList& cache) {
        ASSERT_EQ(input.size(), prompt.size());
        model->forward(std::span<const std::int32_t>(input).first(2), cache);
    });
    std::vector<std::int32_t> longer = prompt;
    longer.push_back(293);
    session.run(*model, longer, std::nullopt, [&](const std::vector<std::int32_t>& input, KVCacheList& cache) {
        EXPECT_EQ(input, std::vector<std::int32_t>(longer.begin() + 2, longer.end()));
        model->forward(input, cache);
    });
    const auto reuse = session.lastReuse();
    ASSERT_TRUE(reuse);
    EXPECT_EQ(reuse->reusedTokens, 2);
    EXPECT_FALSE(reuse->rebuilt);
    EXPECT_EQ(session.diagnostics().front().offset, int(longer.size()));
}

}  // namespace
}  // namespace murvel
