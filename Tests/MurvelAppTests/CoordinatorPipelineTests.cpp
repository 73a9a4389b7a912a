#include <gtest/gtest.h>

#include "../ContextCaptureTests/FakeFieldReader.hpp"
#include "MurvelApp/Shell/CoordinatorPipeline.hpp"

namespace murvel {
namespace {

TEST(CoordinatorPipelineTest, SecureInputIsAPasswordOrPinFieldNamedByItsApplication) {
    struct Case {
        ContentPurpose purpose;
        std::optional<std::string> subrole;
        std::optional<std::string> appName;
        SecureInputState expected;
    };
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
    const auto none = coordinatorPipelineFactory([] { return std::optional<CoordinatorAdapters>(); });
    EXPECT_EQ(none(PipelineParts{}), nullptr);
    const auto noLoop =
        coordinatorPipelineFactory([] { return std::optional<CoordinatorAdapters>(CoordinatorAdapters{}); });
    EXPECT_EQ(noLoop(PipelineParts{}), nullptr);
}

}  // namespace
}  // namespace murvel
