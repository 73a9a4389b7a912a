/*
 * Puts a FallbackPredictor over the predictor that ShippedSetup makes for a ModelRuntime, with a
 * DictionaryPredictor behind it, and runs it from cold start to model answers. The first
 * completion must come from the dictionary; the test then waits for the runtime to become resident
 * and asks for four more. The predictor and the wait loop share one runtime, so both see the same
 * loading state.
 */
#include "ModelRuntime/ModelRuntime.hpp"
#include "PredictionEngine/DictionaryPredictor.hpp"
#include "PredictionEngine/FallbackPredictor.hpp"
#include "PredictionEngine/ShippedSetup.hpp"
#include "TestSupport/FixtureDownloader.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace murvel {

namespace {

using testing::FixtureDownloader;

TextContext typed(std::string before) {
    TextContext context;
    context.textBeforeCursor = std::move(before);
    return context;
}

}  // namespace

// The tiny test model through the real runtime and the shipped predictor chain, as the
// application builds it.
TEST(ShippedPredictorEndToEnd, DictionaryUntilReadyThenTheModel) {
    ModelChoice choice("test-org/tiny-qwen2-base", "Tiny", 1, true, ModelFamily::qwen2);
    // A private base: the runtime keeps its repacked weights' cache file below it.
    const testing::TemporaryFolder base("murvel-shipped");
    auto runtime = std::make_shared<ModelRuntime>(
        choice, base.path(), 120, ModelRuntime::Parts{std::make_shared<FixtureDownloader>(), nullptr, nullptr});
    ShippedSetup setup(choice, std::nullopt, CompletionLength::medium, "", {});
    FallbackPredictor chain(setup.predictor(runtime),
                            std::make_shared<DictionaryPredictor>(DictionaryPredictor::defaultWords(),
                                                                  DictionaryPredictor::defaultPhrases()));

    // Not resident: the dictionary answers and the model starts loading in the background.
    auto early = chain.complete(typed("I need some inf"));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->text, "ormation");
    EXPECT_EQ(early->source, "dictionary.word");
    // Up to 200 polls of 25 ms give loading about 5 seconds. The complete call above has to come
    // first, since it starts the load.
    for (int i = 0; i < 200 && !runtime->isResident(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(runtime->isResident());

    int fromModel = 0;
    for (const char* prefix : {"The quick brown fox", "Thanks for your email, I will", "Meeting notes: we agreed to",
                               "Once upon a time there was"}) {
        std::vector<std::string> partials;
        auto answer = chain.complete(typed(prefix), [&](const Suggestion& s) { partials.push_back(s.text); });
        if (answer && answer->source == "mlx") {
            // An abstention counts as a model answer too, but is excused from the text and token
            // checks.
            ++fromModel;
            if (!answer->abstention) {
                EXPECT_FALSE(answer->text.empty()) << prefix;
                EXPECT_GT(*answer->tokensDecoded, 0) << prefix;
            }
        }
        // rfind from position 0 can match only at index 0, so each partial must begin with the
        // whole one before it: "a qu" may follow "a q", but not replace "the".
        for (std::size_t i = 1; i < partials.size(); ++i) EXPECT_EQ(partials[i].rfind(partials[i - 1], 0), 0u);
    }
    EXPECT_GT(fromModel, 0);
}

}  // namespace murvel
