/*
 * Checks which policy an application id gets, and how a policy is stored as JSON. The store
 * combines three sources: overrides set at run time, built-in entries, and a general default for
 * ids found in neither. The boolean given to the constructor sets the enabled state of that
 * default and of the keystroke-buffer entry tested here, while sensitive applications stay
 * disabled until an override allows them.
 */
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
    // Switching the default off changes only the enabled flag: the capture strategy still comes
    // from the built-in entry.
    EXPECT_EQ(off.policy(BundleIdentifiers::slack), (AppPolicy{false, Capture::keystrokeBuffer, Insertion::auto_}));
    EXPECT_EQ(on.policy("org.example.editor"), (AppPolicy{true, Capture::auto_, Insertion::auto_}));
    // Letter case aside, as every application id compares; nothing is trimmed.
    EXPECT_EQ(on.policy("COM.SLACK.SLACK"), (AppPolicy{true, Capture::keystrokeBuffer, Insertion::auto_}));
    EXPECT_EQ(on.policy(" com.slack.Slack"), (AppPolicy{true, Capture::auto_, Insertion::auto_}));
    // Every edition's id of a built-in application carries its entry.
    for (const char* id : {"slack", "slack_slack", "code", "code_code", "discord"}) {
        EXPECT_EQ(on.policy(id).capture, Capture::keystrokeBuffer) << id;
    }
    EXPECT_EQ(off.policy("org.example.editor").enabled, false);

    // The desktop's own password and key managers and the password managers of
    // the table, by their distribution, Flathub and Snap ids.
    for (const char* id : {"org.gnome.seahorse.Application", "org.kde.kwalletmanager5", "1password",
                           "com.onepassword.OnePassword", "com.bitwarden.desktop", "org.keepassxc.KeePassXC",
                           "keepassxc_keepassxc", "enpass", "nordpass_nordpass", "me.proton.Pass", "proton-pass"}) {
        EXPECT_TRUE(AppPolicyStore::sensitiveApps().contains(id)) << id;
    }
    // Counts applications, not ids: one application may be listed under several ids.
    EXPECT_EQ(AppPolicyStore::sensitiveApplications().size(), 10u);
    // No two built-in ids are one id in other letter case: each keeps its own entry.
    std::size_t sensitiveIds = 0;
    for (const BuiltInApplication& app : AppPolicyStore::sensitiveApplications()) sensitiveIds += app.ids.size();
    // The set would drop a duplicate, so equal totals show that no id is lost between the
    // applications.
    EXPECT_EQ(AppPolicyStore::sensitiveApps().size(), sensitiveIds);
    for (const std::string& id : AppPolicyStore::sensitiveApps()) {
        EXPECT_FALSE(on.policy(id).enabled) << id;
        // A fresh copy for each id, so an override from an earlier round can't affect this one.
        AppPolicyStore allowed = on;
        allowed.setOverride(id, AppPolicy{true, Capture::auto_, Insertion::auto_});
        EXPECT_TRUE(allowed.policy(id).enabled) << id;
    }
}

// Nothing is merged with the built-in entry: capture becomes accessibility here, although the
// built-in entry has its own strategy.
TEST(AppPolicyStore, OverrideReplacesTheWholePolicy) {
    AppPolicyStore store({}, true);
    const AppPolicy custom{true, Capture::accessibility, Insertion::pasteboard};
    store.setOverride(BundleIdentifiers::visualStudioCode, custom);
    EXPECT_EQ(store.policy(BundleIdentifiers::visualStudioCode), custom);
    std::size_t ids = AppPolicyStore::sensitiveApps().size();
    for (const BuiltInApplication& app : AppPolicyStore::keystrokeBufferApplications()) ids += app.ids.size();
    // The curated table still holds just the built-in ids, sensitive and keystroke-buffer ones
    // together, after the override was set.
    EXPECT_EQ(store.curated().size(), ids);
}

// An exact spelling is preferred, and another letter case is used only when there is none. At
// first "LastPass" is answered by the entry for "lastpass"; once it has its own, the two live side
// by side with opposite enabled flags.
TEST(AppPolicyStore, AnOverrideSpelledAsAskedWinsOverAnotherSpelling) {
    AppPolicyStore store({}, true);
    store.setOverride("lastpass", AppPolicy{true, Capture::auto_, Insertion::auto_});
    EXPECT_TRUE(store.policy("LastPass").enabled);
    store.setOverride("LastPass", AppPolicy{false, Capture::accessibility, Insertion::auto_});
    EXPECT_EQ(store.policy("LastPass"), (AppPolicy{false, Capture::accessibility, Insertion::auto_}));
    EXPECT_TRUE(store.policy("lastpass").enabled);
}

TEST(AppPolicy, JsonRequiresEveryKeyAndExactRawValues) {
    const AppPolicy policy{false, Capture::keystrokeBuffer, Insertion::synthesizedKeys};
    const nlohmann::json json = policy;
    // The library sorts object keys by name, so the text does not follow the order of the fields.
    EXPECT_EQ(json.dump(), R"({"capture":"keystrokeBuffer","enabled":false,"insertion":"synthesizedKeys"})");
    EXPECT_EQ(json.get<AppPolicy>(), policy);
    EXPECT_FALSE(captureStrategyFromRawValue("Auto").has_value());
    EXPECT_EQ(insertionStrategyFromRawValue("auto"), Insertion::auto_);
    // The first has a wrongly capitalised value, the second lacks insertion and the third lacks
    // enabled. None may be filled in with a default, so reading them must throw.
    const nlohmann::json bad[] = {
        {{"enabled", true}, {"capture", "Auto"}, {"insertion", "auto"}},
        {{"enabled", true}, {"capture", "auto"}},
        {{"capture", "auto"}, {"insertion", "auto"}},
    };
    for (const nlohmann::json& b : bad) EXPECT_THROW(b.get<AppPolicy>(), nlohmann::json::exception) << b;
}

}  // namespace
}  // namespace murvel
