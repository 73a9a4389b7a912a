// A generated random-weight model of each family through the real runtime and the shipped model
// predictor, as the application builds it. Random weights write gibberish, so what is checked is
// that the model path ran, not what it wrote.
#include "../ModelRuntimeTests/Support/RuntimeHarness.hpp"
#include "TestSupport/TemporaryFolder.hpp"
#include "ModelRuntime/ModelRuntime.hpp"
#include "LocalLMTesting/FamilyModelMaker.hpp"
#include "PredictionEngine/ShippedSetup.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace murvel {

namespace {

struct FamilyCase {
    const char* modelType;  // as FamilyModelSpec::tiny names it
    ModelFamily family;
    // The size of the sliding layers' caches the runtime builds, if the family has any.
    std::optional<int> slidingCacheSize;
    // A window the prompt and its continuation overrun cannot be trimmed back to the prompt, so
    // the runtime drops the retained cache after each generation.
    bool dropsCache = false;
};

std::ostream& operator<<(std::ostream& out, const FamilyCase& c) {
    return out << c.modelType;
}

TextContext typed(std::string before) {
    TextContext context;
    context.textBeforeCursor = std::move(before);
    return context;
}

class FamilyEndToEnd : public ::testing::TestWithParam<FamilyCase> {};

}  // namespace

TEST_P(FamilyEndToEnd, TheShippedPredictorRunsTheGeneratedModel) {
    const FamilyCase& c = GetParam();
    testing::TemporaryFolder base;
    auto spec = FamilyModelSpec::tiny(c.modelType);
    // The tiny fixture's tokenizer has the generated models' 4096-token vocabulary.
    spec.tokenizerSource = testing::tinyModelFolder();
    auto downloader = std::make_shared<testing::FolderDownloader>();
    downloader->folder = base.path() / "model";
    writeRandomFamilyModel(downloader->folder, spec);

    ModelChoice choice(std::string("test-org/tiny-") + c.modelType + "-base", "Tiny", 1, true, c.family);
    auto runtime =
        std::make_shared<ModelRuntime>(choice, base.path(), 120, ModelRuntime::Parts{downloader, nullptr, nullptr});
    testing::StateLog log;
    runtime->setStateObserver(log.observer());
    ShippedSetup setup(choice, std::nullopt, CompletionLength::medium, "", {});
    auto predictor = setup.predictor(runtime);

    // Not resident yet: the predictor stays out of the way and the load starts behind it.
    EXPECT_FALSE(predictor->complete(typed("The quick brown fox")));
    ASSERT_TRUE(log.waitFor(ModelRuntime::State::ready())) << log.states().back().message();

    int decoded = 0;
    int lastPrompt = 0;
    for (const char* prefix : {"The quick brown fox", "Thanks for your email, I will", "Meeting notes: we agreed to"}) {
        SCOPED_TRACE(prefix);
        auto before = runtime->lastCacheReuse();
        auto answer = predictor->complete(typed(prefix));
        auto reuse = runtime->lastCacheReuse();
        // Every English prefix reaches the model: a fresh generation fed its prompt.
        ASSERT_TRUE(reuse);
        EXPECT_NE(reuse, before);
        EXPECT_GT(reuse->promptTokens, 0);
        EXPECT_GT(reuse->fedTokens, 0);
        lastPrompt = reuse->promptTokens;
        if (!answer) continue;  // the cleaned gibberish may be empty: nothing to show
        EXPECT_EQ(answer->source, "mlx");
        EXPECT_EQ(answer->text.empty(), answer->abstention.has_value());
        ASSERT_TRUE(answer->tokensDecoded);
        EXPECT_GT(*answer->tokensDecoded, 0);
        ++decoded;
    }
    EXPECT_GT(decoded, 0);

    auto layers = runtime->cacheDiagnostics();
    ASSERT_FALSE(layers.empty());
    std::optional<int> sliding;
    for (const auto& layer : layers) {
        EXPECT_EQ(layer.offset, layers.front().offset) << layer.kind;
        if (layer.maxSize) sliding = layer.maxSize;
    }
    // The retained cache holds exactly the last prompt, ready for the next keystroke.
    EXPECT_EQ(layers.front().offset, c.dropsCache ? 0 : lastPrompt);
    EXPECT_EQ(sliding, c.slidingCacheSize);
    EXPECT_EQ(runtime->state(), ModelRuntime::State::ready());
}

// gemma3 keeps its 16-token window; gemma4's sliding caches take the runtime's larger budget
// because its mask enforces the window.
INSTANTIATE_TEST_SUITE_P(Families, FamilyEndToEnd,
                         ::testing::Values(FamilyCase{"qwen3", ModelFamily::qwen3, std::nullopt},
                                           FamilyCase{"smollm3", ModelFamily::smolLM3, std::nullopt},
                                           FamilyCase{"gemma3_text", ModelFamily::gemma3, 16, true},
                                           FamilyCase{"gemma4", ModelFamily::gemma4,
                                                      ModelRuntime::slidingWindowBudget}),
                         [](const auto& info) { return std::string(info.param.modelType); });

}  // namespace murvel
