/*
 * Checks how the coordinator treats keys, pauses, focus changes, settings and shutdown, with and
 * without a ghost on screen. Many tests first bring up a ghost through typing, debounce and a
 * scripted answer, then send one event and compare the swallowed flag, the overlay, the inserted
 * text and the statistics. A key that is passed on still matters to the coordinator: it may
 * shorten or end the ghost, or schedule a new prediction.
 */
#include "CoordinatorHarness.hpp"
#include "MurvelCore/KeyCodeTable.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace murvel {
namespace {

using testing::CoordinatorHarness;
using testing::suggestion;
using Fate = SessionStats::GhostFate;

// Adds up one fate over the outer buckets, so a test does not depend on which bucket a ghost fell
// into. A fate that was never recorded has no entry and counts as 0.
std::int64_t fateCount(const SessionStats& stats, Fate fate) {
    std::int64_t sum = 0;
    for (const auto& [bucket, fates] : stats.ghostFates) {
        const auto found = fates.find(std::string(rawValue(fate)));
        if (found != fates.end()) sum += found->second;
    }
    return sum;
}

constexpr KeystrokeShortcut toggleKey{96, EventFlags::control};  // Ctrl+F5
constexpr KeystrokeShortcut forceKey{49, EventFlags::control};   // Ctrl+Space

// Binds the two shortcuts that the tests send with Control. The accept and dismiss shortcuts keep
// their defaults, which the tests reach with Tab, the grave key and Escape.
MurvelSettings shortcutSettings() {
    MurvelSettings settings;
    settings.toggleShortcut = toggleKey;
    settings.forceShortcut = forceKey;
    return settings;
}

KeyEvent keyFor(const KeystrokeShortcut& shortcut) {
    return KeyEvent(KeyEvent::Kind::other, shortcut.flags(), static_cast<std::int64_t>(shortcut.keyCode));
}

// Types "Hello wor" and lets the predictor show "ld and more".
void showGhost(CoordinatorHarness& h) {
    // The ASSERT lines below end this helper, not the calling test. Each call types into the same
    // field, so a second call on one harness adds to the text already there.
    h.nextAnswer = suggestion("ld and more");
    h.typeAndPredict("Hello wor");
    ASSERT_TRUE(h.overlay->visible);
    ASSERT_EQ(h.overlay->text, "ld and more");
}

// Every shortcut (and two plain keys) in every state of the pipeline.
TEST(CoordinatorKeys, HandlingOrderAcrossStates) {
    enum class State { ownApp, disabled, paused, enabled };
    enum class Key { toggle, force, acceptPartial, acceptFull, dismiss, letter, arrow };
    // One row is one key sent to a fresh coordinator. `swallowed` is what handle() returns; the
    // other flags are read straight afterwards, before the loop runs again, so the live acceptFull
    // row expects the overlay still up although the whole text was inserted.
    struct Case {
        State state;
        bool ghost;
        Key key;
        bool swallowed;
        bool ghostAfter;
        bool pausedAfter;
        bool inserts;
    };
    const Case cases[] = {
        // The own application frontmost: every key passes, nothing changes.
        {State::ownApp, true, Key::toggle, false, true, false, false},
        {State::ownApp, true, Key::force, false, true, false, false},
        {State::ownApp, true, Key::acceptPartial, false, true, false, false},
        {State::ownApp, true, Key::acceptFull, false, true, false, false},
        {State::ownApp, true, Key::dismiss, false, true, false, false},
        {State::ownApp, true, Key::arrow, false, true, false, false},
        {State::ownApp, false, Key::toggle, false, false, false, false},
        // Suggestions off: the toggle passes too.
        {State::disabled, true, Key::toggle, false, true, false, false},
        {State::disabled, true, Key::force, false, true, false, false},
        {State::disabled, true, Key::acceptPartial, false, true, false, false},
        {State::disabled, true, Key::acceptFull, false, true, false, false},
        {State::disabled, true, Key::dismiss, false, true, false, false},
        {State::disabled, true, Key::letter, false, true, false, false},
        {State::disabled, false, Key::force, false, false, false, false},
        // Paused: only the toggle acts (it resumes).
        {State::paused, false, Key::toggle, true, false, false, false},
        {State::paused, false, Key::force, false, false, true, false},
        {State::paused, false, Key::acceptPartial, false, false, true, false},
        {State::paused, false, Key::acceptFull, false, false, true, false},
        {State::paused, false, Key::dismiss, false, false, true, false},
        {State::paused, false, Key::letter, false, false, true, false},
        // Live with a ghost.
        {State::enabled, true, Key::toggle, true, false, true, false},
        {State::enabled, true, Key::force, true, true, false, false},
        {State::enabled, true, Key::acceptPartial, true, true, false, true},
        {State::enabled, true, Key::acceptFull, true, true, false, true},
        {State::enabled, true, Key::dismiss, true, false, false, false},
        {State::enabled, true, Key::letter, false, false, false, false},
        {State::enabled, true, Key::arrow, false, false, false, false},
        // Live without a ghost: accept and dismiss pass the key on.
        {State::enabled, false, Key::toggle, true, false, true, false},
        {State::enabled, false, Key::force, true, false, false, false},
        {State::enabled, false, Key::acceptPartial, false, false, false, false},
        {State::enabled, false, Key::acceptFull, false, false, false, false},
        {State::enabled, false, Key::dismiss, false, false, false, false},
        {State::enabled, false, Key::arrow, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << static_cast<int>(c.state) << " ghost " << c.ghost << " key "
                                          << static_cast<int>(c.key));
        CoordinatorHarness h(shortcutSettings());
        // The ghost has to come up while the pipeline is live, so this runs before the state is
        // set. The paused rows have no ghost, because pausing hides it.
        if (c.ghost) showGhost(h);
        if (c.state == State::ownApp) h.field->app->bundleID = std::string(Coordinator::ownBundleID);
        if (c.state == State::disabled) {
            MurvelSettings off = h.c().settings();
            off.enabled = false;
            h.c().setSettings(off);  // the stored value only, so a shown ghost stays
        }
        if (c.state == State::paused) h.c().pause(INFINITY);
        // The dismissal count before the key, so that the check below sees this key's effect
        // alone.
        const auto shownBefore = h.c().stats().dismissed;

        KeyEvent event;
        switch (c.key) {
            case Key::toggle:
                event = keyFor(toggleKey);
                break;
            case Key::force:
                event = keyFor(forceKey);
                break;
            case Key::acceptPartial:
                event = KeyEvent(KeyEvent::Kind::tab);
                break;
            case Key::acceptFull:
                event = KeyEvent(KeyEvent::Kind::other, {}, KeyCodeTable::grave);
                break;
            case Key::dismiss:
                event = KeyEvent(KeyEvent::Kind::escape);
                break;
            case Key::letter:
                event = KeyEvent::character("x");
                break;
            case Key::arrow:
                event = KeyEvent(KeyEvent::Kind::navigation);
                break;
        }
        // Calls handle() directly instead of press(), so a passed letter does not change the field
        // and the results come from the coordinator alone.
        EXPECT_EQ(h.c().handle(event), c.swallowed);
        EXPECT_EQ(h.overlay->visible, c.ghostAfter);
        EXPECT_EQ(h.c().isPaused(), c.pausedAfter);
        EXPECT_EQ(!h.inserter->inserted.empty(), c.inserts);
        // Only a swallowed dismiss adds to the count. A letter or arrow that ends the ghost leaves
        // the difference at 0, because that ghost counts as superseded.
        EXPECT_EQ(h.c().stats().dismissed - shownBefore, c.key == Key::dismiss && c.swallowed ? 1 : 0);
        if (c.key == Key::force && c.swallowed) {
            // A forced prediction is scheduled, not run inside handle(), so a ghost that was on
            // screen is still there at this point.
            EXPECT_TRUE(h.c().isPredictionScheduled());
        }
    }
}

TEST(CoordinatorKeys, ShortcutsMatchTheirModifiersExactly) {
    // Shift-Tab is not Tab: it passes and leaves the ghost.
    CoordinatorHarness h;
    showGhost(h);
    EXPECT_FALSE(h.press(KeyEvent(KeyEvent::Kind::tab, EventFlags{EventFlags::shift})));
    EXPECT_TRUE(h.overlay->visible);

    // Accept and dismiss bound elsewhere: Tab and Escape pass untouched.
    MurvelSettings moved;
    moved.acceptPartialShortcut = KeystrokeShortcut(124, EventFlags::option);
    moved.dismissShortcut = KeystrokeShortcut(53, EventFlags::shift);
    CoordinatorHarness other(moved);
    showGhost(other);
    EXPECT_FALSE(other.tab());
    EXPECT_FALSE(other.escape());
    EXPECT_TRUE(other.overlay->visible);
    EXPECT_EQ(other.overlay->text, "ld and more");
}

TEST(CoordinatorKeys, PartialAndWholeOnTheSameKeyAcceptByThePartialRule) {
    MurvelSettings same;
    // Both shortcuts now match Tab, and the partial one wins: of "ld and more" the key inserts "ld
    // ", the first word with its trailing space.
    same.acceptFullShortcut = same.acceptPartialShortcut;
    CoordinatorHarness h(same);
    showGhost(h);
    EXPECT_TRUE(h.tab());
    EXPECT_EQ(h.inserter->inserted, std::vector<std::string>{"ld "});

    MurvelSettings whole;
    // This setting changes how much the partial shortcut takes, so one Tab inserts the whole
    // ghost.
    whole.acceptWholeOnTab = true;
    CoordinatorHarness w(whole);
    showGhost(w);
    EXPECT_TRUE(w.tab());
    EXPECT_EQ(w.inserter->inserted, std::vector<std::string>{"ld and more"});
}

TEST(CoordinatorKeys, TypeThrough) {
    // `typedThroughSteps` counts matched characters that leave a rest, while the fate counts
    // ghosts that ended. So "h" on "hello" gives 1 step and no fate yet, and "o" on "o" gives 0
    // steps and the fate typedThrough. With no caret the matching "h" cannot redraw "ello", so
    // that ghost ends as superseded with 0 steps.
    struct Case {
        const char* ghost;
        const char* typed;
        const char* ghostAfter;  // "" when no ghost remains
        std::int64_t typedThroughSteps;
        Fate fate;  // recorded when the ghost ends
        bool caret = true;
    };
    const Case cases[] = {
        {"hello", "h", "ello", 1, Fate::superseded},
        {"hello", "x", "", 0, Fate::superseded},
        {"o", "o", "", 0, Fate::typedThrough},
        {"hello", "H", "", 0, Fate::superseded},         // compared exactly, case included
        {"hello", "h", "", 0, Fate::superseded, false},  // no caret to draw the rest at
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ghost << " + " << c.typed);
        CoordinatorHarness h;
        h.nextAnswer = suggestion(c.ghost);
        h.typeAndPredict("Say ");
        ASSERT_TRUE(h.overlay->visible);
        const auto ghostID = h.c().activeSuggestion()->id;
        // Switched after the ghost is up; without a precise caret the first ghost would not have
        // been drawn either.
        h.field->exposesCaretRect = c.caret;
        EXPECT_FALSE(h.press(KeyEvent::character(c.typed)));
        EXPECT_EQ(h.c().stats().typedThrough, c.typedThroughSteps);
        if (*c.ghostAfter) {
            ASSERT_TRUE(h.overlay->visible);
            EXPECT_EQ(h.overlay->text, c.ghostAfter);
            // The key is seen before the field takes it; the caret move that
            // follows carries the ghost along.
            EXPECT_EQ(h.overlay->at, testing::FakeFieldReader::rectAt(4));
            h.c().handleCaretMoved();
            EXPECT_EQ(h.overlay->at, testing::FakeFieldReader::rectAt(5));
            EXPECT_EQ(h.c().activeSuggestion()->id, ghostID);
            EXPECT_EQ(fateCount(h.stats(), c.fate), 0);
        } else {
            EXPECT_FALSE(h.overlay->visible);
            EXPECT_EQ(fateCount(h.stats(), c.fate), 1);
        }
        // Each typed character asks again after the debounce, whether it matched the ghost or
        // ended it.
        EXPECT_TRUE(h.c().isPredictionScheduled());
    }
}

TEST(CoordinatorKeys, AcceptNextWordKeepsTheRestAsGhost) {
    CoordinatorHarness h;
    h.nextAnswer = suggestion("world, and more");
    h.typeAndPredict("Hello ");
    EXPECT_TRUE(h.tab());
    // The first piece is the word, its comma and the space, which make the 7 accepted characters
    // counted below.
    EXPECT_EQ(h.inserter->inserted, std::vector<std::string>{"world, "});
    ASSERT_TRUE(h.c().activeSuggestion());
    EXPECT_EQ(h.c().activeSuggestion()->text, "and more");
    EXPECT_EQ(h.stats().accepted, 1);
    EXPECT_EQ(h.stats().acceptedChars, 7);
    // The fate is recorded with the first accepted piece, although "and more" is still active.
    EXPECT_EQ(fateCount(h.stats(), Fate::accepted), 1);
    // The loop has not run since Tab, so the display step that follows an acceptance is still
    // outstanding.
    EXPECT_TRUE(h.c().isAcceptDisplayPending());

    // The last word: nothing remains.
    CoordinatorHarness d;
    d.nextAnswer = suggestion("done");
    d.typeAndPredict("All ");
    EXPECT_TRUE(d.tab());
    EXPECT_EQ(d.inserter->inserted, std::vector<std::string>{"done"});
    EXPECT_FALSE(d.c().activeSuggestion());
    EXPECT_EQ(fateCount(d.stats(), Fate::accepted), 1);
}

TEST(CoordinatorKeys, AFailedInsertionSwallowsAndChangesNothing) {
    CoordinatorHarness h;
    showGhost(h);
    h.inserter->succeeds = false;
    // A copy, although stats() returns a reference: a reference would follow the live counters and
    // compare them with themselves.
    const auto before = h.stats();
    // The key is still swallowed, so the application does not get a Tab in place of the text that
    // failed to arrive.
    EXPECT_TRUE(h.tab());
    EXPECT_EQ(h.stats().accepted, before.accepted);
    EXPECT_EQ(h.stats().ghostFates, before.ghostFates);
    EXPECT_EQ(h.overlay->text, "ld and more");
    EXPECT_EQ(h.c().activeSuggestion()->text, "ld and more");
    EXPECT_FALSE(h.c().isAcceptDisplayPending());
}

TEST(CoordinatorKeys, ArrowHidesWithoutSchedulingDeleteSchedules) {
    CoordinatorHarness h;
    showGhost(h);
    EXPECT_FALSE(h.press(KeyEvent(KeyEvent::Kind::navigation)));
    EXPECT_FALSE(h.overlay->visible);
    EXPECT_FALSE(h.c().isPredictionScheduled());
    EXPECT_EQ(fateCount(h.stats(), Fate::superseded), 1);

    showGhost(h);
    EXPECT_FALSE(h.press(KeyEvent(KeyEvent::Kind::deletion)));
    EXPECT_FALSE(h.overlay->visible);
    EXPECT_TRUE(h.c().isPredictionScheduled());
    // The deletion starts the 80 ms debounce: nothing is queued at 79 ms, and one job is at 80.
    h.advance(79);
    EXPECT_EQ(h.runner->pending(), 0u);
    h.advance(1);
    EXPECT_EQ(h.runner->pending(), 1u);
    EXPECT_EQ(h.predictor->asked.size(), 2u);  // the first ghost's request was already answered
}

TEST(CoordinatorKeys, PauseAndResume) {
    CoordinatorHarness h(shortcutSettings());
    // The toggle alternates between an endless pause and none.
    EXPECT_TRUE(h.press(keyFor(toggleKey)));
    EXPECT_TRUE(h.c().isPaused());
    // An endless pause has no end date. The date is also empty when there is no pause, so
    // isPaused() is what tells the two apart.
    EXPECT_EQ(h.c().pausedUntilDate(), std::nullopt);
    EXPECT_TRUE(h.press(keyFor(toggleKey)));
    EXPECT_FALSE(h.c().isPaused());

    // A timed pause ends by itself.
    showGhost(h);
    // The duration is in seconds: 3600 gives the one hour checked below, and the pause is over
    // once the clock has moved 3,600,000 ms.
    h.c().pause(3600);
    EXPECT_FALSE(h.overlay->visible);
    ASSERT_TRUE(h.c().pausedUntilDate());
    EXPECT_EQ(*h.c().pausedUntilDate() - h.loop->wallNow(), std::chrono::hours(1));
    h.advance(3'600'000);
    EXPECT_FALSE(h.c().isPaused());
    EXPECT_EQ(h.c().pausedUntilDate(), std::nullopt);

    // Resuming starts no prediction; bad durations do no harm.
    h.c().pause(10);
    h.c().resume();
    EXPECT_FALSE(h.c().isPredictionScheduled());
    // A finite duration this large is treated as an endless pause, while the NAN below starts no
    // pause at all.
    h.c().pause(1e300);
    EXPECT_TRUE(h.c().isPaused());
    EXPECT_EQ(h.c().pausedUntilDate(), std::nullopt);
    h.c().resume();
    h.c().pause(NAN);
    EXPECT_FALSE(h.c().isPaused());
}

TEST(CoordinatorKeys, FocusChangeDropsTheGhostAndTheBuffer) {
    MurvelSettings settings;
    settings.includeScreenText = true;
    CoordinatorHarness h(settings);
    showGhost(h);
    // Read after the ghost is up, because typing may already have refreshed the screen text; the
    // checks below count from here.
    const int refreshes = h.screenText->refreshes;
    h.c().handleFocusChanged();
    EXPECT_FALSE(h.overlay->visible);
    EXPECT_EQ(h.screenText->refreshes, refreshes + 1);
    EXPECT_EQ(h.screenText->clears, 1);
    EXPECT_FALSE(h.c().isPredictionScheduled());

    // While paused a focus change only places the accessory.
    h.c().pause(INFINITY);
    h.field->setText("x");
    h.c().handleFocusChanged();
    EXPECT_EQ(h.screenText->refreshes, refreshes + 1);
    // The text "x" puts the caret at 1. The accessory moves there while the refresh count stands
    // still.
    EXPECT_EQ(h.accessory->shownAt, testing::FakeFieldReader::rectAt(1));
}

TEST(CoordinatorKeys, AccessoryFollowsTheSettingAndForwardsClicks) {
    CoordinatorHarness h;
    int clicks = 0;
    h.c().onAccessoryClick = [&] { ++clicks; };
    h.field->setText("ab");
    EXPECT_TRUE(h.c().start());
    EXPECT_EQ(h.accessory->shownAt, testing::FakeFieldReader::rectAt(2));
    h.accessory->onClick();
    EXPECT_EQ(clicks, 1);

    MurvelSettings hidden;
    hidden.accessoryButtonVisible = false;
    h.c().applySettings(hidden);
    EXPECT_EQ(h.accessory->shownAt, std::nullopt);
    // The default shows the button again, so from here the own application in front is the one
    // reason left to hide it.
    h.c().applySettings(MurvelSettings{});
    h.field->app->bundleID = std::string(Coordinator::ownBundleID);
    h.c().handleCaretMoved();
    EXPECT_EQ(h.accessory->shownAt, std::nullopt);
}

TEST(CoordinatorKeys, StopHidesEverythingAndKeepsPauseAndStats) {
    CoordinatorHarness h;
    EXPECT_TRUE(h.c().start());
    showGhost(h);
    // Matches the first character of "ld and more", which is the one typed-through step counted
    // below, and asks for a new prediction.
    h.type("l");
    h.advance(80);  // a prediction is running when the application quits
    h.c().stop();
    EXPECT_FALSE(h.overlay->visible);
    EXPECT_EQ(h.accessory->shownAt, std::nullopt);
    // The held job still runs after stop(); its result is counted as cancelled and not drawn.
    h.answer();
    EXPECT_FALSE(h.overlay->visible);
    EXPECT_EQ(h.stats().cancelledBeforeResult, 1);
    // One ghost was shown; redrawing its rest after "l" does not count as another.
    EXPECT_EQ(h.stats().shown, 1);
    EXPECT_EQ(h.stats().typedThrough, 1);

    h.c().pause(60);
    h.c().stop();
    EXPECT_TRUE(h.c().isPaused());
}

}  // namespace
}  // namespace murvel
