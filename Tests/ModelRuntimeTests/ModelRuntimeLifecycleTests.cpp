/*
 * Follows a runtime through loading, failing, idling and unloading, mainly by the sequence of
 * states its observer receives. Loads started by a warm-up run in the background, so tests wait
 * for a state in the log before they count downloads. Time moves only when a test advances the
 * manual clock, which makes the back-off and the idle unload exact.
 */
#include "ModelRuntime/ModelRuntime.hpp"

#include "Support/RuntimeHarness.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

namespace murvel {

using testing::FolderDownloader;
using testing::StateLog;
using State = ModelRuntime::State;

namespace {

// Bundles a runtime with the parts that tests steer. Members are destroyed in reverse order, so
// the model, declared last, goes first, while the log that observes it and its folder still exist.
struct Runtime {
    std::shared_ptr<FolderDownloader> downloader = std::make_shared<FolderDownloader>();
    std::shared_ptr<ManualRuntimeClock> clock = std::make_shared<ManualRuntimeClock>();
    testing::TemporaryFolder base;
    StateLog log;
    std::unique_ptr<ModelRuntime> model;

    explicit Runtime(double idleUnload = 120) {
        model = std::make_unique<ModelRuntime>(ModelChoice::uncatalogued("test-org/tiny-qwen2"), base.path(),
                                               idleUnload, ModelRuntime::Parts{downloader, nullptr, clock});
    }
};

GenerationConfig greedy(std::int64_t maxTokens = 4) {
    return GenerationConfig(maxTokens, 0, 1);
}

}  // namespace

TEST(ModelRuntimeLifecycle, FreshRuntimeIsIdleAndReportsOnceOnObserving) {
    Runtime r;
    EXPECT_FALSE(r.model->isResident());
    EXPECT_EQ(r.model->state(), State::idle());
    EXPECT_FALSE(r.model->tokenCount("hello"));
    r.model->setStateObserver(r.log.observer());
    EXPECT_EQ(r.log.states(), std::vector<State>{State::idle()});
    EXPECT_EQ(r.downloader->callCount(), 0);  // tokenCount started no load
    // There is nothing to unload and the state stays idle, so the observer hears nothing new.
    r.model->unloadNow();
    EXPECT_EQ(r.log.states().size(), 1u);
}

TEST(ModelRuntimeLifecycle, TwoWarmUpsShareOneLoadAndReportInOrder) {
    Runtime r;
    r.model->setStateObserver(r.log.observer());
    r.model->warm();
    r.model->warm();
    // The warm-ups return before the load is done; counting downloads or reading the state any
    // earlier would race with it.
    ASSERT_TRUE(r.log.waitFor(State::ready()));
    EXPECT_EQ(r.downloader->callCount(), 1);
    const std::vector<State> expected = {State::idle(), State::downloading(0.25), State::downloading(0.5),
                                         State::downloading(1.0), State::ready()};
    EXPECT_EQ(r.log.states(), expected);
    EXPECT_TRUE(r.model->isResident());
    EXPECT_TRUE(r.model->tokenCount("hello world"));
    // Neither warm-up is still counted as busy: the memory figures are read afresh.
    EXPECT_GT(r.model->engineMemory().active, 0u);

    // A progress report that arrives after the load ended changes nothing.
    r.downloader->lastProgress(HubProgress{300, 1000});
    EXPECT_EQ(r.model->state(), State::ready());
    EXPECT_EQ(r.log.states().size(), expected.size());
}

TEST(ModelRuntimeLifecycle, ProgressNeverGoesBackwards) {
    Runtime r;
    // The 0.3 is dropped because it is below 0.5, and the second 0.5 because it brings no advance;
    // only 0.5 and 0.7 are reported.
    r.downloader->fractions = {0.5, 0.3, 0.5, 0.7};
    r.model->setStateObserver(r.log.observer());
    r.model->warm();
    ASSERT_TRUE(r.log.waitFor(State::ready()));
    const std::vector<State> expected = {State::idle(), State::downloading(0.5), State::downloading(0.7),
                                         State::ready()};
    EXPECT_EQ(r.log.states(), expected);
}

TEST(ModelRuntimeLifecycle, FailedLoadReportsOnceAndBacksOff) {
    Runtime r;
    r.downloader->failWithNetwork = true;
    r.model->setStateObserver(r.log.observer());
    EXPECT_THROW(r.model->generate("Hello", greedy(), nullptr), HubError);
    EXPECT_EQ(r.model->state(), State::failed("network unavailable"));
    EXPECT_THROW(r.model->generate("Hello", greedy(), nullptr), HubError);  // a direct generate tries again
    EXPECT_EQ(r.downloader->callCount(), 2);
    // The second attempt failed with the same message, so the state did not change and the log has
    // a single failure.
    EXPECT_EQ(r.log.states(), (std::vector<State>{State::idle(), State::failed("network unavailable")}));

    // The conditional call respects the back-off: 10 s after the failure it starts no download.
    r.clock->advance(10);
    EXPECT_FALSE(r.model->generateIfReady("Hello", greedy(), nullptr));
    r.model->state();  // let any started load register
    EXPECT_EQ(r.downloader->callCount(), 2);

    r.downloader->failWithNetwork = false;
    // Now 30 s have passed since the failure, and the next conditional call may start a load.
    r.clock->advance(20);
    EXPECT_FALSE(r.model->generateIfReady("Hello", greedy(), nullptr));  // starts the load, answers nothing yet
    ASSERT_TRUE(r.log.waitFor(State::ready()));
    EXPECT_EQ(r.downloader->callCount(), 3);
    EXPECT_TRUE(r.model->generateIfReady("Hello", greedy(), nullptr));
}

TEST(ModelRuntimeLifecycle, IdleUnloadFollowsTheLastUse) {
    Runtime r;
    r.model->setStateObserver(r.log.observer());
    r.model->generate("Hello there", greedy(), nullptr);
    ASSERT_TRUE(r.model->isResident());

    r.clock->advance(60);
    r.model->generate("Hello there friend", greedy(), nullptr);  // moves the unload to 120 s after this
    // The second use at 60 s moved the unload from 120 to 180 s. At 140 s the model is still
    // there; the next 40 s reach the limit.
    r.clock->advance(80);
    EXPECT_TRUE(r.model->isResident());
    r.clock->advance(40);
    ASSERT_TRUE(r.log.waitFor(State::idle()));
    EXPECT_FALSE(r.model->isResident());
    EXPECT_TRUE(r.model->cacheDiagnostics().empty());
    auto states = r.log.states();
    // One ready state means that the second generation used the model already loaded.
    EXPECT_EQ(std::count(states.begin(), states.end(), State::ready()), 1);
}

TEST(ModelRuntimeLifecycle, UnloadWaitsForEveryRunningGeneration) {
    Runtime r;
    r.model->setStateObserver(r.log.observer());
    r.model->generate("Warm up", greedy(), nullptr);
    std::atomic<bool> unloadedDuringGeneration{false};
    std::atomic<int> tokens{0};
    // Unload requests from inside the token callback find a generation running.
    r.model->generate("Keep going", greedy(3), [&](const PartialGeneration&) {
        ++tokens;
        // The callback joins this thread, so the generation cannot end before the requests return.
        // They must therefore not wait for it, or both sides would block for good.
        std::thread([&] {
            r.model->unloadNow();
            r.model->resetPromptCache();
            unloadedDuringGeneration = !r.model->isResident();
        }).join();
    });
    EXPECT_GT(tokens.load(), 0);
    EXPECT_FALSE(unloadedDuringGeneration.load());
    // The cache survives the generation, so the unload and reset requested during it are not made
    // up for afterwards.
    EXPECT_FALSE(r.model->cacheDiagnostics().empty());
    r.model->unloadNow();
    EXPECT_FALSE(r.model->isResident());
    EXPECT_EQ(r.log.states().back(), State::idle());
}

TEST(ModelRuntimeLifecycle, BufferCacheLimitAndShortMessages) {
    struct Case {
        std::int64_t mb;
        std::uint64_t mib;
    };
    // The limit is the model size plus 512, with the size taken as at least 1024: 2000 gives 2512,
    // while 300 and -5 both give 1536. The shift by 20 turns mebibytes into bytes.
    for (auto c :
         {Case{0, 1536}, Case{300, 1536}, Case{1024, 1536}, Case{2000, 2512}, Case{3450, 3962}, Case{-5, 1536}}) {
        EXPECT_EQ(ModelRuntime::bufferCacheLimit(c.mb), c.mib << 20) << c.mb;
    }
    // A network error gets a fixed text whatever its own message says; the other kind shown keeps
    // its message.
    EXPECT_EQ(ModelRuntime::shortMessage(HubError(HubError::Kind::network, "x.")), "network unavailable");
    EXPECT_EQ(ModelRuntime::shortMessage(HubError(HubError::Kind::notFound, "Not there.")), "Not there.");
}

}  // namespace murvel
