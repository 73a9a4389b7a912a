#include "MurvelCore/AppPolicyStore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace murvel {
namespace {

using Capture = AppPolicy::CaptureStrategy;
using Insertion = AppPolicy::InsertionStrategy;

TEST(AppPolicyStore, ResolvesInOrder) {
    const AppPolicyStore on({}, true);
    const AppPolicyStore off({}, false);
    EXPECT_EQ(on.policy(std::nullopt), (AppPolicy{true, Capture::auto_, Insertion::auto_}));
    EXPECT_EQ(on.policy(BundleIdentifiers::slack), (AppPolicy{true, Capture::keystrokeBuffer, Insertion::auto_}));
    EXPECT_EQ(off.policy(BundleIdentifiers::slack), (AppPolicy{false, Capture::keystrokeBuffer, Insertion::auto_}));
    EXPECT_EQ(on.policy("org.example.editor"), (AppPolicy{true, Capture::auto_, Insertion::auto_}));
    EXPECT_EQ(on.policy("COM.TINYSPECK.SLACKMACGAP"), (AppPolicy{true, Capture::auto_, Insertion::auto_}));
    EXPECT_EQ(off.policy("org.example.editor").enabled, false);

    ASSERT_EQ(AppPolicyStore::sensitiveApps().size(), 11u);
    for (const std::string& id : AppPolicyStore::sensitiveApps()) {
        EXPECT_FALSE(on.policy(id).enabled) << id;
        AppPolicyStore allowed = on;
        allowed.setOverride(id, AppPolicy{true, Capture::auto_, Insertion::auto_});
        EXPECT_TRUE(allowed.policy(id).enabled) << id;
    }
}

TEST(AppPolicyStore, OverrideReplacesTheWholePolicy) {
    AppPolicyStore store({}, true);
    const AppPolicy custom{true, Capture::accessibility, Insertion::pasteboard};
    store.setOverride(BundleIdentifiers::visualStudioCode, custom);
    EXPECT_EQ(store.policy(BundleIdentifiers::visualStudioCode), custom);
    EXPECT_EQ(store.curated().size(), 14u);
}

TEST(AppPolicy, JsonRequiresEveryKeyAndExactRawValues) {
    const AppPolicy policy{false, Capture::keystrokeBuffer, Insertion::synthesizedKeys};
    const nlohmann::json json = policy;
    EXPECT_EQ(json.dump(), R"({"capture":"keystrokeBuffer","enabled":false,"insertion":"synthesizedKeys"})");
    EXPECT_EQ(json.get<AppPolicy>(), policy);
    EXPECT_FALSE(captureStrategyFromRawValue("Auto").has_value());
    EXPECT_EQ(insertionStrategyFromRawValue("auto"), Insertion::auto_);
    const nlohmann::json bad[] = {
        {{"enabled", true}, {"capture", "Auto"}, {"insertion", "auto"}},
        {{"enabled", true}, {"capture", "auto"}},
        {{"capture", "auto"}, {"insertion", "auto"}},
    };
    for (const nlohmann::json& b : bad) EXPECT_THROW(b.get<AppPolicy>(), nlohmann::json::exception) << b;
}

}  // namespace
}  // namespace murvel
