// How the qwen3, smollm3, gemma3 and gemma4 decoders lay out their caches, treat sliding windows and
// multimodal repositories, and reject configs they cannot run.
#include "LocalLM/Error.hpp"
#include "LocalLM/Generation.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/Models/Gemma4.hpp"
#include "LocalLM/Models/Llama.hpp"
#include "TestSupport/TemporaryFolder.hpp"
#include "Support/GoldenModels.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace murvel {
namespace {

using namespace testing;

// A file that cannot be opened gives an empty stream, on which the parse throws, so a missing file
// does not pass for an empty config.
nlohmann::json readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// "G" growing, "R<window>" rotating, per cache entry.
std::vector<std::string> layout(const KVCacheList& cache) {
    std::vector<std::string> kinds;
    // A cache without a maximum size counts as growing. One limited to 16 gives "R16".
    for (const auto& layer : cache) kinds.push_back(layer->maxSize() ? "R" + std::to_string(*layer->maxSize()) : "G");
    return kinds;
}

TEST(FamilyCaches, EachFamilyMakesItsOwnCacheLayout) {
    struct Case {
        const char* model;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"tiny-qwen3-4bit", {"G", "G", "G", "G"}},
        {"tiny-smollm3-4bit", {"G", "G", "G", "G", "G", "G", "G", "G"}},
        {"tiny-gemma3-4bit", {"R16", "R16", "G", "R16", "R16", "G"}},
        // Layers 3 to 5 read the caches of layers 1 and 2.
        {"tiny-gemma4-4bit", {"R16", "R16", "G"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto model = loadModel(goldenModelFolder(c.model), {ComputePrecision::reference});
        KVCacheList cache = model->newCache();
        EXPECT_EQ(layout(cache), c.expected);
        // The count to match is that of the caches: for the gemma4 fixture layerCount() must be 3,
        // although more layers than that read them.
        EXPECT_EQ(int(cache.size()), model->layerCount());
        for (const auto& layer : cache) {
            if (layer->maxSize()) {
                EXPECT_EQ(layer->window(), 16);
            }
        }
    }
}

// The runtime may give sliding layers a larger cache than their window; the attention mask must
// still hold every layer to its own window, so results do not change.
TEST(FamilyCaches, SlidingLayersKeepTheirWindowInALargerCache) {
    for (const char* name : {"tiny-gemma3-4bit", "tiny-gemma4-4bit"}) {
        SCOPED_TRACE(name);
        auto model = loadModel(goldenModelFolder(name), {ComputePrecision::reference});
        auto golden = goldenExpectations(name);
        // The assertion below makes sure this case is longer than twice the window of 16, so the
        // window really slides.
        const auto& longest = golden["cases"][3];
        auto prompt = longest["ids"].get<std::vector<std::int32_t>>();
        ASSERT_GT(prompt.size(), 32u);
        KVCacheList cache = model->newCache();
        // Only layers with a window are enlarged, and this happens while the caches are still
        // empty.
        for (auto& layer : cache)
            if (layer->window()) layer->setWindow(1024);
        auto want = longest["greedy_ids"].get<std::vector<std::int32_t>>();
        EXPECT_EQ(greedy(*model, cache, prompt, int(want.size())), want);
        // Shows that the first layer really held more than its 16 positions. Otherwise the cache
        // itself would have dropped the old ones, and the mask would not have been tested.
        EXPECT_EQ(cache[0]->maxSize(), 1024);
        EXPECT_GT(cache[0]->length(), 16);
    }
}

// Prompt-cache reuse: generate, trim the generated tokens and one prompt token, re-feed it; the
// logits equal a cold prefill, also through the gemma4 layers that share another layer's cache.
TEST(FamilyCaches, TrimmedAndRefedCacheMatchesAColdPrefill) {
    for (const char* name : {"tiny-qwen3-4bit", "tiny-smollm3-4bit", "tiny-gemma3-4bit", "tiny-gemma4-4bit"}) {
        SCOPED_TRACE(name);
        auto model = loadModel(goldenModelFolder(name), {ComputePrecision::reference});
        // Ten tokens and four generated ones stay under the window of 16, so the sliding caches
        // have not wrapped and can still be trimmed.
        const std::vector<std::int32_t> prompt{2, 40, 41, 42, 43, 44, 45, 46, 47, 48};
        KVCacheList cold = model->newCache();
        auto expected = model->forward(prompt, cold).toFloats();

        KVCacheList warm = model->newCache();
        auto generated = greedy(*model, warm, prompt, 4);
        int held = warm[0]->offset();
        ASSERT_TRUE(canTrimPromptCache(warm));
        // Leaves the first 9 prompt tokens in the cache. The tenth has to go too, because it must
        // be fed again for the model to give its logits.
        EXPECT_EQ(trimPromptCache(warm, held - int(prompt.size()) + 1), held - int(prompt.size()) + 1);
        auto logits = model->forward(std::span(prompt).last(1), warm).toFloats();
        ASSERT_EQ(logits.size(), expected.size());
        for (std::size_t i = 0; i < logits.size(); ++i) ASSERT_NEAR(logits[i], expected[i], 1e-4) << "token " << i;
        for (const auto& layer : warm) EXPECT_EQ(layer->offset(), int(prompt.size()));
    }
}

TEST(FamilyCaches, SlidingCachesCannotBeTrimmedOnceTheyHaveWrapped) {
    auto model = loadModel(goldenModelFolder("tiny-gemma4-4bit"), {ComputePrecision::reference});
    KVCacheList cache = model->newCache();
    // 20 tokens overrun the window of 16. Trimming must then take nothing from any layer and
    // report 0.
    std::vector<std::int32_t> prompt(20, 7);
    model->forward(prompt, cache);
    EXPECT_FALSE(canTrimPromptCache(cache));
    EXPECT_EQ(trimPromptCache(cache, 1), 0);
}

TEST(FamilyMultimodal, OnlyTheTextModelOfAMultimodalRepositoryCounts) {
    auto folder = goldenModelFolder("tiny-gemma4-4bit");
    auto model = loadModel(folder, {ComputePrecision::reference});
    WeightStore store = WeightStore::openFolder(folder);
    std::uint64_t text = 0, towers = 0;
    // The conditional picks which of the two counters to add to. rfind with position 0 matches
    // only a name that starts with the prefix, not one that contains it further on.
    for (const auto& [name, tensor] : store.all())
        (name.rfind("language_model.", 0) == 0 ? text : towers) += tensor->byteCount;
    // Without any other tensors in the fixture, the comparison below could not tell the text
    // weights from the whole.
    ASSERT_GT(towers, 0u);
    EXPECT_EQ(model->weightBytes(), text);
}

// A copy of a fixture whose config.json is patched (weights linked, not copied).
class PatchedModel {
public:
    // config.json is left out of the links because it is written anew below. Writing through a
    // link would overwrite the fixture itself.
    PatchedModel(const std::string& fixture, const nlohmann::json& patch) {
        for (const auto& entry : std::filesystem::directory_iterator(goldenModelFolder(fixture)))
            if (entry.path().filename() != "config.json")
                std::filesystem::create_symlink(entry.path(), folder_ / entry.path().filename());
        auto config = readJson(goldenModelFolder(fixture) / "config.json");
        // A merge patch goes into nested objects key by key, replaces arrays whole and removes a
        // key whose value is null. A case can so change one entry of text_config and keep the
        // rest, or drop hidden_size.
        config.merge_patch(patch);
        std::ofstream(folder_ / "config.json") << config.dump(2);
    }
    const std::filesystem::path& folder() const { return temporary_.path(); }

private:
    TemporaryFolder temporary_{"murvel-family"};
    // Refers into temporary_, so it must be declared after it: members are initialised in the
    // order of declaration.
    const std::filesystem::path& folder_ = temporary_.path();
};

TEST(FamilyConfigs, VariantsTheEngineCannotRunGiveTheTypedUnsupportedArchitectureError) {
    struct Case {
        const char* fixture;
        const char* patch;
    };
    const Case cases[] = {
        {"tiny-gemma4-4bit", R"({"model_type": "gemma5"})"},
        {"tiny-gemma4-4bit", R"({"text_config": {"enable_moe_block": true}})"},
        {"tiny-gemma4-4bit", R"({"text_config": {"attention_k_eq_v": true}})"},
        {"tiny-gemma4-4bit", R"({"text_config": {"rope_parameters": {"full_attention": {"rope_type": "yarn"}}}})"},
        {"tiny-gemma3-4bit", R"({"rope_scaling": {"rope_type": "dynamic", "factor": 2.0}})"},
        {"tiny-smollm3-4bit", R"({"rope_scaling": {"rope_type": "llama3", "factor": 8.0}})"},
        {"tiny-smollm3-4bit", R"({"attention_bias": true})"},
    };
    // A load that returns is a failure. An exception of another type is not caught here and fails
    // the test as well, so the type is checked along with the message.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.patch);
        PatchedModel patched(c.fixture, nlohmann::json::parse(c.patch));
        try {
            loadModel(patched.folder());
            ADD_FAILURE() << "loaded";
        } catch (const UnsupportedArchitectureError& e) {
            EXPECT_NE(e.message().find("Unsupported model architecture"), std::string::npos) << e.message();
        }
    }
}

TEST(FamilyConfigs, InconsistentConfigsGiveAFormatErrorNamingTheKey) {
    struct Case {
        const char* fixture;
        const char* patch;
        const char* mentions;
    };
    // The third field is the text the message must contain. The lists are shorter than the
    // fixtures' layer counts. The last two cases change only a head size, which first shows up
    // against a tensor, so there the message must name q_proj and not the key.
    const Case cases[] = {
        {"tiny-smollm3-4bit", R"({"no_rope_layers": [1, 1, 0]})", "no_rope_layers"},
        {"tiny-smollm3-4bit", R"({"layer_types": ["full_attention"]})", "layer_types"},
        {"tiny-gemma3-4bit", R"({"layer_types": ["sliding_attention", "full_attention"]})", "layer_types"},
        {"tiny-gemma4-4bit", R"({"text_config": {"num_kv_shared_layers": 6}})", "num_kv_shared_layers"},
        {"tiny-gemma4-4bit", R"({"text_config": {"hidden_size": null}})", "hidden_size"},
        // Shapes that disagree with the tensors are caught when the weights are read.
        {"tiny-gemma4-4bit", R"({"text_config": {"global_head_dim": 32}})", "q_proj"},
        {"tiny-qwen3-4bit", R"({"head_dim": 32})", "q_proj"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.patch);
        PatchedModel patched(c.fixture, nlohmann::json::parse(c.patch));
        try {
            loadModel(patched.folder());
            ADD_FAILURE() << "loaded";
        } catch (const ModelFormatError& e) {
            EXPECT_NE(e.message().find(c.mentions), std::string::npos) << e.message();
        }
    }
}

TEST(FamilyConfigs, SmolLM3DerivesItsNoRopeLayersFromTheInterval) {
    auto config = ModelConfig::parse(R"({"model_type": "smollm3", "hidden_size": 128, "num_hidden_layers": 8,
        "intermediate_size": 256, "num_attention_heads": 4, "num_key_value_heads": 2, "vocab_size": 256,
        "no_rope_layer_interval": 4})");
    auto layout = smolLM3Layout(config);
    // With an interval of 4 every fourth layer goes without rotary embedding, which means indices
    // 3 and 7.
    EXPECT_EQ(layout.shape.noRope, (std::vector<bool>{false, false, false, true, false, false, false, true}));
    // The config gives neither a head size nor a theta: the head size follows as 128 / 4 = 32, and
    // theta must come out as 10000.
    EXPECT_EQ(layout.shape.headDim, 32);
    EXPECT_EQ(layout.shape.ropeTheta, 10000.0);
}

// The Gemma 4 E2B text config: which layers share whose keys and values, the double-wide MLP and
// the partial proportional rotary embedding of the full layers.
TEST(FamilyConfigs, Gemma4E2BLayersShareKeysAndValuesWithTheLastOwnerOfTheirKind) {
    auto config = ModelConfig::parse(R"({"model_type": "gemma4", "vocab_size": 262144, "text_config": {
        "model_type": "gemma4_text", "hidden_size": 1536, "num_hidden_layers": 35, "intermediate_size": 6144,
        "num_attention_heads": 8, "num_key_value_heads": 1, "head_dim": 256, "global_head_dim": 512,
        "hidden_size_per_layer_input": 256, "num_kv_shared_layers": 20, "use_double_wide_mlp": true,
        "sliding_window": 512, "final_logit_softcapping": 30.0}})");
    auto shape = gemma4Shape(config, "language_model.model.");
    ASSERT_EQ(shape.layers.size(), 35u);
    EXPECT_EQ(shape.vocabulary, 262144);
    // The config has no vocabulary size of its own for the per-layer inputs, so the main one must
    // be used.
    EXPECT_EQ(shape.perLayerVocabulary, 262144);
    for (int i = 0; i < 35; ++i) {
        const auto& l = shape.layers[std::size_t(i)];
        SCOPED_TRACE(i);
        // The config lists no layer types, so the pattern must come from the defaults: four
        // sliding layers, then a full one.
        bool full = i % 5 == 4;
        EXPECT_EQ(l.sliding, !full);
        EXPECT_EQ(l.headDim, full ? 512 : 256);
        // With 20 of 35 layers sharing, the first 15 own their caches. Only the sharing layers get
        // the double width, 2 * 6144 = 12288.
        EXPECT_EQ(l.intermediate, i < 15 ? 6144 : 12288);
        // Among the 15 owners the last full layer is 14 and the last sliding one is 13, so all the
        // sharing layers read one of these two.
        EXPECT_EQ(l.kvSource, i < 15 ? i : (full ? 14 : 13));
        // A frequency of 0 leaves its pair unturned. A full layer has 256 frequencies of which 64
        // turn, while in a sliding layer all 128 do.
        auto turning =
            std::count_if(l.ropeFrequencies.begin(), l.ropeFrequencies.end(), [](float f) { return f != 0; });
        EXPECT_EQ(l.ropeFrequencies.size(), std::size_t(l.headDim / 2));
        EXPECT_EQ(turning, full ? 64 : 128);
    }
    // Proportional: the exponent runs over the whole head, 1e6^(-2/512) for the second pair.
    EXPECT_FLOAT_EQ(shape.layers[4].ropeFrequencies[1], float(std::pow(1e6, -2.0 / 512)));
    EXPECT_FLOAT_EQ(shape.finalLogitSoftcap, 30.0f);
}

}  // namespace
}  // namespace murvel
