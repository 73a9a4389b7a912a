/*
 * Checks how the shell judges secure input from a field reader, and how a pipeline is built from
 * adapters and torn down. The factory asks a callback for the adapters each time it is called, and
 * gives a null pipeline when there are none or when they lack a main loop. A built pipeline shares
 * the accessibility runner with its adapters and stops it on stop() or, if never started, on
 * destruction.
 */
#include <gtest/gtest.h>

#include "../ContextCaptureTests/FakeFieldReader.hpp"
#include "MurvelApp/Shell/CoordinatorPipeline.hpp"
#include "MurvelAppCore/ManualMainLoop.hpp"
#include "PredictionEngine/DictionaryPredictor.hpp"

namespace murvel {
namespace {

TEST(CoordinatorPipelineTest, SecureInputIsAPasswordOrPinFieldNamedByItsApplication) {
    struct Case {
        ContentPurpose purpose;
        std::optional<std::string> subrole;
        std::optional<std::string> appName;
        SecureInputState expected;
    };
    // Either a password or PIN purpose or the secure subrole is enough to make the state active. A
    // missing and an empty application name both give an active state without a name.
    const Case cases[] = {
        {ContentPurpose::freeForm, std::nullopt, "Editor", SecureInputState::inactive()},
        {ContentPurpose::password, std::nullopt, "Firefox", {true, "Firefox"}},
        {ContentPurpose::pin, std::nullopt, "Firefox", {true, "Firefox"}},
        {ContentPurpose::freeForm, "AXSecureTextField", "Editor", {true, "Editor"}},  // masked text
        {ContentPurpose::password, std::nullopt, std::nullopt, {true, std::nullopt}},
        {ContentPurpose::password, std::nullopt, "", {true, std::nullopt}},
    };
    for (const auto& c : cases) {
        testing::FakeFieldReader reader;
        reader.purpose = c.purpose;
        reader.subroleValue = c.subrole;
        reader.app = FrontmostApplication{"org.example.App", c.appName};
        EXPECT_EQ(secureInputState(reader), c.expected);
    }
}

TEST(CoordinatorPipelineTest, NoAdaptersMeansNoPipeline) {
    const auto none = coordinatorPipelineFactory([] { return std::optional<PipelineAdapters>(); });
    EXPECT_EQ(none(PipelineParts{}), nullptr);
    // Adapters are present here but their coordinator has no loop, which is refused just like
    // having no adapters.
    const auto noLoop = coordinatorPipelineFactory([] { return std::optional<PipelineAdapters>(PipelineAdapters{}); });
    EXPECT_EQ(noLoop(PipelineParts{}), nullptr);
}

class CountingRunner final : public InputMethod::AccessibilityRunner {
public:
    // Counts the calls, so a second stop of the same runner would show up in the tests. Submitted
    // jobs are dropped and never run.
    int stops = 0;
    void submit(Job) override {}
    void stop() override { ++stops; }
};

// Field diagnostics post to the pipeline's accessibility thread; it ends
// before the engine's session does, and with the pipeline even unstarted.
TEST(CoordinatorPipelineTest, OwnsTheAccessibilityThreadAndStopsItFirst) {
    auto runner = std::make_shared<CountingRunner>();
    const auto factory = coordinatorPipelineFactory([runner] {
        PipelineAdapters a;
        a.coordinator.loop = std::make_shared<ManualMainLoop>();
        a.accessibility = runner;
        return std::optional<PipelineAdapters>(a);
    });
    PipelineParts parts;
    parts.predictor =
        std::make_shared<DictionaryPredictor>(std::vector<std::string>{"hello"}, std::map<std::string, std::string>{});

    auto unstarted = factory(parts);
    ASSERT_NE(unstarted, nullptr);
    EXPECT_EQ(unstarted->accessibility(), runner);
    // Destroying a pipeline that was never started must still stop the runner, which the test
    // keeps alive to read the count.
    unstarted.reset();
    EXPECT_EQ(runner->stops, 1);

    auto pipeline = factory(parts);
    ASSERT_TRUE(pipeline->start());
    pipeline->stop();
    EXPECT_EQ(runner->stops, 2);
    pipeline.reset();
}

}  // namespace
}  // namespace murvel
