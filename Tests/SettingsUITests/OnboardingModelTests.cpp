/*
 * Tests the onboarding steps, permission checks and callbacks on the model alone, with no window.
 * Permissions are lambdas over local flags, so a test flips a flag and calls refresh instead of
 * waiting for the poll. Leaving the persona step, by continuing or skipping, is what moves on to
 * the permissions.
 */
#include "SettingsUI/OnboardingModel.hpp"

#include "TestApp.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace murvel {
namespace {

TEST(OnboardingModel, StepsForwardAndReadyFiresOnce) {
    testApp();
    bool accessibility = true, input = true;
    std::vector<std::string> saved;
    int ready = 0;
    OnboardingModel model(
        "  Draft\r\n\r\n\r\nmore  ", [&](const std::string& t) { saved.push_back(t); }, [&] { ++ready; },
        {[&] { return accessibility; }, [&] { return input; }});
    // Permissions present at once: still the persona step, no poll yet.
    EXPECT_EQ(model.step(), OnboardingModel::Step::persona);
    EXPECT_FALSE(model.isPolling());
    EXPECT_EQ(ready, 0);
    model.continuePersona();
    // Outer blanks are trimmed, CRLF becomes LF, and three line breaks in a row shrink to two.
    EXPECT_EQ(saved, (std::vector<std::string>{"Draft\n\nmore"}));
    EXPECT_EQ(model.step(), OnboardingModel::Step::permissions);
    EXPECT_TRUE(model.isPolling());
    // Continuing checks the permissions at once, so ready fires without a refresh call here.
    EXPECT_EQ(ready, 1);
    input = false;
    model.refresh();
    EXPECT_FALSE(model.isReady());
    input = true;
    model.refresh();
    EXPECT_TRUE(model.isReady());
    EXPECT_EQ(ready, 1);  // never repeated
    model.stopPolling();
    EXPECT_FALSE(model.isPolling());
}

// "Open Settings…" turns accessibility on where the bus lets it: then no settings and no
// dialog saying to turn it on; where it does not, the desktop's settings open.
TEST(OnboardingModel, GrantingAccessibilityOpensSettingsOnlyWhenStillMissing) {
    testApp();
    for (const bool requestTurnsItOn : {true, false}) {
        bool accessibility = false, input = true;
        int requests = 0, settingsOpened = 0;
        OnboardingModel::Actions actions;
        // The request changes the flag that the permission lambda reads, so the model has to read
        // it again after asking: a successful request opens settings 0 times, an unsuccessful one
        // once.
        actions.requestAccessibility = [&] {
            ++requests;
            accessibility = requestTurnsItOn;
        };
        actions.openAccessibilitySettings = [&] { ++settingsOpened; };
        OnboardingModel model("", nullptr, nullptr, {[&] { return accessibility; }, [&] { return input; }}, actions);
        model.skipPersona();
        model.grantAccessibility();
        EXPECT_EQ(requests, 1);
        EXPECT_EQ(settingsOpened, requestTurnsItOn ? 0 : 1);
        EXPECT_EQ(model.hasAccessibility(), requestTurnsItOn);
        model.stopPolling();
    }
}

TEST(OnboardingModel, SkipSavesNothingAndPercentages) {
    testApp();
    int saves = 0;
    OnboardingModel model("x", [&](const std::string&) { ++saves; }, nullptr, {});
    model.skipPersona();
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE(model.isReady());
    // An emptied draft still saves: it clears the stored prompt.
    std::optional<std::string> cleared;
    OnboardingModel emptied(" \n ", [&](const std::string& t) { cleared = t; }, nullptr, {});
    emptied.continuePersona();
    EXPECT_EQ(cleared, "");
    EXPECT_EQ(OnboardingModel::percentage(0.416), 42);
    // 12.5 goes up to 13; rounding halves to even would give 12.
    EXPECT_EQ(OnboardingModel::percentage(0.125), 13);
    EXPECT_EQ(OnboardingModel::percentage(0), 0);
    EXPECT_EQ(OnboardingModel::percentage(1.0), 100);
    // NaN and values far out of range have no percentage, and converting them to an integer would
    // be undefined in C++.
    EXPECT_EQ(OnboardingModel::percentage(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(OnboardingModel::percentage(1e300), std::nullopt);
}

}  // namespace
}  // namespace murvel
