// Random-weight models of the four families, written in the hub's layout, load and run.
#include "LocalLM/Generation.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "LocalLMTesting/FamilyModelMaker.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace murvel {
namespace {

using testing::TemporaryFolder;

// Each call loads the folder afresh and starts with an empty cache, so two results can differ only
// through what the folders hold. Tests rely on this when they compare logits for exact equality.
std::vector<float> logitsOf(const std::filesystem::path& folder, const std::vector<std::int32_t>& prompt) {
    auto model = loadModel(folder, {ComputePrecision::reference});
    KVCacheList cache = model->newCache();
    return model->forward(prompt, cache).toFloats();
}

TEST(FamilyModelMaker, GeneratedModelsOfEveryFamilyLoadAndGiveFiniteVariedLogits) {
    // Twenty ids, with 17 occurring twice; each must stay below the vocabulary size of 4096 that
    // is asserted below.
    const std::vector<std::int32_t> prompt{1, 2,  3,  500, 900, 17, 4000, 42, 7,  8,
                                           9, 10, 11, 12,  13,  14, 15,   16, 17, 18};
    for (const char* type : {"qwen3", "smollm3", "gemma3_text", "gemma4"}) {
        SCOPED_TRACE(type);
        TemporaryFolder folder;
        writeRandomFamilyModel(folder.path(), FamilyModelSpec::tiny(type));
        auto logits = logitsOf(folder.path(), prompt);
        // The size is checked with a fatal assertion because the next line reads element 0.
        ASSERT_EQ(logits.size(), 4096u);
        float lo = logits[0], hi = logits[0];
        for (float v : logits) {
            ASSERT_TRUE(std::isfinite(v));
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        // Random weights of a sensible spread: logits neither collapse nor explode.
        EXPECT_GT(hi - lo, 0.1f);
        EXPECT_LT(hi - lo, 200.0f);
    }
}

TEST(FamilyModelMaker, ShardedModelsHoldTheSameWeights) {
    TemporaryFolder one, sharded;
    auto spec = FamilyModelSpec::tiny("gemma4");
    writeRandomFamilyModel(one.path(), spec);
    // The limit is low enough to split the tiny model into several files. Nothing else in the spec
    // changes, and the exact comparison at the end needs the writer to produce the same random
    // weights for both folders.
    spec.maxShardBytes = 200'000;
    writeRandomFamilyModel(sharded.path(), spec);
    // Calling rfind with position 0 tests for a prefix. The prefix covers the shards numbered 1 to
    // 9 in five digits, which is enough to prove that there are at least two.
    int shards = 0;
    for (const auto& entry : std::filesystem::directory_iterator(sharded.path()))
        if (entry.path().filename().string().rfind("model-0000", 0) == 0) ++shards;
    EXPECT_GE(shards, 2);
    // With no single-file model in the folder, the logits below must come from the shards.
    EXPECT_FALSE(std::filesystem::exists(sharded.path() / "model.safetensors"));
    const std::vector<std::int32_t> prompt{2, 3, 4, 5};
    EXPECT_EQ(logitsOf(one.path(), prompt), logitsOf(sharded.path(), prompt));
}

// Llama configs may mark layers as sliding: those get rotating caches of the window, which bound
// what they attend to, and chunked prefill still equals one forward.
TEST(FamilyModelMaker, LlamaSlidingLayersUseRotatingCachesOfTheirWindow) {
    TemporaryFolder folder;
    auto spec = FamilyModelSpec::tiny("smollm3");
    // The smollm3 spec is turned into a llama one: the type changes, the key for layers without
    // rotary positions goes, and the sliding layers are set by hand.
    spec.config["model_type"] = "llama";
    spec.config.erase("no_rope_layer_interval");
    // One entry for each of the four layers, which is why cache 0 below must have the window as
    // its limit and cache 1 must have none.
    spec.config["layer_types"] = {"sliding_attention", "full_attention", "sliding_attention", "full_attention"};
    spec.config["sliding_window"] = 8;
    writeRandomFamilyModel(folder.path(), spec);
    auto model = loadModel(folder.path(), {ComputePrecision::reference});
    KVCacheList whole = model->newCache(), chunked = model->newCache();
    ASSERT_EQ(whole.size(), 4u);
    EXPECT_EQ(whole[0]->maxSize(), 8);
    EXPECT_EQ(whole[1]->maxSize(), std::nullopt);
    std::vector<std::int32_t> prompt;
    // The ids run from 100 to 1173 without repeats. Thirty tokens are nearly four windows of 8, so
    // the sliding caches have to drop old rows.
    for (int i = 0; i < 30; ++i) prompt.push_back(100 + 37 * i);
    auto expected = model->forward(prompt, whole).toFloats();
    std::vector<float> logits(expected.size());
    std::span<const std::int32_t> all(prompt);
    // The first chunk of 11 already exceeds the window, so the second, of 19, meets a cache that
    // has wrapped.
    model->forward(all.first(11), chunked, logits);
    model->forward(all.subspan(11), chunked, logits);
    for (std::size_t i = 0; i < logits.size(); ++i) ASSERT_NEAR(logits[i], expected[i], 1e-4) << "token " << i;
}

TEST(FamilyModelMaker, AGemmaWrapperWithoutItsOwnEndOfSequenceIdsTakesTheTextPartsOnes) {
    TemporaryFolder folder;
    auto spec = FamilyModelSpec::tiny("gemma4");
    // The ids go only into the nested text part, and the loaded config must report them in the
    // same order.
    spec.config["text_config"]["eos_token_id"] = {1, 106};
    writeRandomFamilyModel(folder.path(), spec);
    EXPECT_EQ(loadModel(folder.path())->config().eosTokenIds, (std::vector<int>{1, 106}));
}

// Multimodal wrappers keep the text model under language_model.model.; the same weights give the
// same logits either way.
TEST(FamilyModelMaker, AWrappedGemma3ReadsLikeItsTextModel) {
    TemporaryFolder plain, wrapped;
    auto spec = FamilyModelSpec::tiny("gemma3_text");
    writeRandomFamilyModel(plain.path(), spec);
    // The text config is copied before spec.config is replaced, and its quantization entry is
    // removed because the wrapper carries that at its top level.
    auto text = spec.config;
    text.erase("quantization");
    // The JSON library makes an object of this list because each inner list is a pair that starts
    // with a string.
    spec.config = {{"model_type", "gemma3"}, {"text_config", text}, {"quantization", spec.config["quantization"]}};
    writeRandomFamilyModel(wrapped.path(), spec);
    const std::vector<std::int32_t> prompt{2,  30, 31, 32, 33, 34, 35, 36, 37, 38,
                                           39, 40, 41, 42, 43, 44, 45, 46, 47, 48};
    EXPECT_EQ(logitsOf(plain.path(), prompt), logitsOf(wrapped.path(), prompt));
}

}  // namespace
}  // namespace murvel
