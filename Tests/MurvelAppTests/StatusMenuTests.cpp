/*
 * Builds the status menu from hand-made states and compares the entries it yields.
 * StatusMenu::build() takes one state value and returns a flat list, so each test starts from a
 * state, changes a few fields and looks at titles, keys, actions or the enabled flag. Entries are
 * often addressed by index, so a new menu item above them shifts the numbers these tests use. The
 * tests also cover the texts made for the model line and for a lost input method daemon.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "MurvelApp/Shell/StatusMenu.hpp"

namespace murvel {
namespace {

// Flattens a menu to its titles, with "---" for a separator, so that order and grouping can be
// compared in one step.
std::vector<std::string> titles(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) out.push_back(e.separator ? "---" : e.title);
    return out;
}

// The healthy state that most tests start from: both permissions held and the pipeline present.
// Tests change single fields of the copy they get.
StatusMenuState running() {
    StatusMenuState s;
    s.hasAccessibility = s.hasInputMonitoring = s.hasCoordinator = true;
    s.modelLine = "Model: Qwen2.5 0.5B \u2713";
    s.updatesTitle = "Updates unavailable";
    s.screenRecording = true;
    return s;
}

TEST(StatusMenuTest, GateFailingShowsThePermissionItemsAndNoPipelineItems) {
    StatusMenuState s;
    s.hasAccessibility = true;
    const auto menu = StatusMenu::build(s);
    EXPECT_EQ(titles(menu), (std::vector<std::string>{"Murvel \u2014 needs permissions", "---", "Suggestions: On",
                                                      "Hide Accessory Button", "---", "Open Setup\u2026",
                                                      "\u2713 Accessibility granted", "Set Up the IBus Engine\u2026",
                                                      "Re-check permissions", "---", "Settings\u2026", "Quit Murvel"}));
    // The headline only informs and cannot be clicked. Index 8 is the re-check entry and index 11
    // the quit entry, counting separators.
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[8].key, 'r');
    EXPECT_EQ(menu[11].action, MenuAction::quit);
    EXPECT_EQ(menu[11].key, 'q');
}

TEST(StatusMenuTest, RunningPipelineShowsModelDebugReportAndDelete) {
    auto s = running();
    s.debugMode = true;
    s.screenRecording = false;
    const auto menu = StatusMenu::build(s);
    EXPECT_EQ(titles(menu),
              (std::vector<std::string>{"Murvel \u2014 ready", "---", "Suggestions: On", "Pause for 1 hour",
                                        "Hide Accessory Button", "Model: Qwen2.5 0.5B \u2713", "Show Debug HUD",
                                        "Copy Resource Report", "Updates unavailable", "Enable On-Screen Context\u2026",
                                        "Copy Field Diagnostics (focus field within 3s)", "---",
                                        "Delete Personalization Data\u2026", "---", "Settings\u2026", "Quit Murvel"}));
    // An updates line that offers nothing to do stays visible, but is disabled and carries no
    // action.
    EXPECT_FALSE(menu[8].enabled);
    EXPECT_EQ(menu[8].action, MenuAction::none);
}

TEST(StatusMenuTest, ALostInputMethodDaemonIsSaidWhileAwayAndAfterItsReturn) {
    // Away: the daemon's absence is no missing permission; the pipeline waits for it.
    auto s = running();
    s.hasInputMonitoring = false;
    s.inputMethodAway = true;
    // Without a return time the line speaks of waiting; with one, as further down, it reports the
    // restart and the reconnection.
    s.inputMethodLine = StatusMenu::inputMethodLine("10:02", std::nullopt);
    auto menu = StatusMenu::build(s);
    EXPECT_EQ(titles(menu)[0], "Murvel \u2014 waiting for IBus\u2026");
    EXPECT_EQ(titles(menu)[1], "IBus stopped at 10:02 \u2014 waiting for it to return\u2026");
    EXPECT_FALSE(menu[1].enabled);
    // With the daemon gone the input permission reads as missing too, yet the user must not be
    // asked to grant what only the daemon's return can restore.
    for (const auto& title : titles(menu)) EXPECT_NE(title, "Grant Input Monitoring\u2026");

    // Back: ready again, and the line says what happened meanwhile.
    s = running();
    s.inputMethodLine = StatusMenu::inputMethodLine("10:02", std::string("10:03"));
    menu = StatusMenu::build(s);
    EXPECT_EQ(titles(menu)[0], "Murvel \u2014 ready");
    EXPECT_EQ(titles(menu)[1], "IBus restarted at 10:02 \u2014 reconnected at 10:03");

    // Without a pipeline nothing waits: the gate's own lines apply.
    s.hasCoordinator = false;
    s.hasInputMonitoring = false;
    s.inputMethodAway = true;
    EXPECT_EQ(titles(StatusMenu::build(s))[0], "Murvel \u2014 needs permissions");
}

TEST(StatusMenuTest, PauseAndSuggestionsStates) {
    auto s = running();
    s.suggestionsEnabled = false;
    auto menu = titles(StatusMenu::build(s));
    EXPECT_EQ(menu[2], "Suggestions: Off");
    // The pause entry is dropped, so the next one moves up from index 4 to 3.
    EXPECT_EQ(menu[3], "Hide Accessory Button");  // no pause item while off

    s = running();
    s.paused = true;
    s.pausedUntil = "15:00";
    menu = titles(StatusMenu::build(s));
    EXPECT_EQ(menu[0], "Murvel \u2014 paused");
    EXPECT_EQ(menu[3], "Resume (paused until 15:00)");
    // A pause without a known end keeps the resume entry and leaves out the time.
    s.pausedUntil.reset();
    EXPECT_EQ(titles(StatusMenu::build(s))[3], "Resume");
}

TEST(StatusMenuTest, AFailedStartOffersARetryInsteadOfStartingForEver) {
    auto s = running();
    // Both permissions are held but no pipeline exists, so the headline says starting. The model,
    // report and pause entries are gone, and the re-check at index 5 is the way to try again.
    s.hasCoordinator = false;
    const auto menu = StatusMenu::build(s);
    EXPECT_EQ(titles(menu), (std::vector<std::string>{"Murvel \u2014 starting\u2026", "---", "Suggestions: On",
                                                      "Hide Accessory Button", "---", "Re-check permissions", "---",
                                                      "Settings\u2026", "Quit Murvel"}));
    EXPECT_EQ(menu[5].action, MenuAction::recheck);
}

TEST(StatusMenuTest, SecureInputLineNamesTheFocusedApplication) {
    auto s = running();
    // The notice takes index 1, directly below the headline, and names the application given here.
    s.secureInput = SecureInputState{true, std::string("Firefox")};
    const auto menu = StatusMenu::build(s);
    EXPECT_EQ(menu[1].title, "Paused \u2014 Firefox has Secure Input on");
    EXPECT_FALSE(menu[1].enabled);
    EXPECT_TRUE(menu[1].tooltip.has_value());
}

TEST(StatusMenuTest, ModelLine) {
    using S = ModelRuntime::State;
    struct Case {
        S state;
        const char* line;
    };
    // The fraction becomes a rounded percentage: 0.125 is 12.5 and shows as 13, 0.004 is 0.4 and
    // shows as 0. NaN and infinity must be caught before the conversion, because turning them into
    // an integer is undefined in C++.
    const Case cases[] = {
        {S::downloading(0.125), "Model: downloading 13%"},
        {S::downloading(0.004), "Model: downloading 0%"},
        {S::downloading(std::numeric_limits<double>::quiet_NaN()), "Model: downloading 0%"},
        {S::downloading(std::numeric_limits<double>::infinity()), "Model: downloading 0%"},
        {S::failed("Download failed"), "Model: Download failed \u2014 using dictionary"},
        {S::idle(), "Model: Tiny \u2014 idle"},
        {S::ready(), "Model: Tiny \u2713"},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusMenu::modelStatusLine(c.state, "Tiny"), c.line);
}

}  // namespace
}  // namespace murvel
