#include "InputMethod/WindowWatch.hpp"
#include "MurvelAppCore/ManualMainLoop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace murvel::InputMethod {
namespace {

struct RecordingButton final : AccessoryPresenting {
    void setOnClick(std::function<void()>) override {}
    void show(const Rect&) override { shown = true; }
    void hide() override { shown = false; }
    bool shown = false;
};

struct WatchFixture : ::testing::Test {
    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
    std::optional<WindowPlace> focused = WindowPlace{0x2a00005, Point{100, 60}};
    bool ownFocused = false;
    int asked = 0;
    int left = 0;
    std::shared_ptr<WindowWatch> watch = std::make_shared<WindowWatch>(
        loop,
        [this] {
            ++asked;
            return focused;
        },
        [this] { return ownFocused; }, [this] { ++left; });
    std::shared_ptr<RecordingButton> real = std::make_shared<RecordingButton>();
    WatchedButton button{real, watch};
    const Rect caret{300, 200, 1, 18};

    void tick(int n = 1) { loop->advance(WindowWatch::interval * n); }
};

TEST_F(WatchFixture, TheFieldsWindowLosingTheFocusOrMovingEndsGhostAndButtonUntilTheFieldReportsAgain) {
    struct Case {
        const char* what;
        std::optional<WindowPlace> then;
        bool ownWindow;
    };
    const Case cases[] = {
        {"another window raised", WindowPlace{0x3c00007, Point{40, 40}}, false},
        {"a click on the desktop (no focused window)", std::nullopt, false},
        {"the window moved", WindowPlace{0x2a00005, Point{160, 90}}, false},
        {"our menu opened", WindowPlace{0x2a00005, Point{100, 60}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        focused = WindowPlace{0x2a00005, Point{100, 60}};
        ownFocused = false;
        left = 0;
        watch->fieldFocused();
        button.show(caret);
        watch->setGhostShown(true);
        tick(5);
        EXPECT_EQ(left, 0) << "nothing changed yet";
        EXPECT_TRUE(real->shown);

        focused = c.then;
        ownFocused = c.ownWindow;
        tick();
        EXPECT_EQ(left, 1);
        EXPECT_TRUE(watch->away());
        // What the pipeline does on a focus change: the ghost goes, the button is placed again.
        watch->setGhostShown(false);
        button.show(caret);
        EXPECT_FALSE(real->shown) << "the button stays away from a window that left";
        tick(10);
        EXPECT_EQ(left, 1) << "told once";

        // Back in the field: a caret or focus report from it.
        focused = WindowPlace{0x2a00005, Point{100, 60}};
        ownFocused = false;
        watch->fieldReported();
        button.show(caret);
        EXPECT_TRUE(real->shown);
        button.hide();
    }
}

// KWrite's caret report can reach us after the user raised another window:
// it leaves the field in its window, and what it brings up is put away at once.
TEST_F(WatchFixture, AReportOnItsWayWhileAnotherWindowTookTheFocusBringsNothingBackOverIt) {
    const WindowPlace field{0x2a00005, Point{100, 60}}, other{0x3c00007, Point{40, 40}};
    for (const bool ghostStanding : {true, false}) {
        SCOPED_TRACE(ghostStanding ? "the ghost still standing" : "the ghost typed away");
        focused = field;
        left = 0;
        watch->fieldFocused();
        watch->setGhostShown(true);
        tick(2);
        if (!ghostStanding) watch->setGhostShown(false);

        focused = other;
        watch->fieldReported();
        watch->setGhostShown(true);  // the prediction for the late report
        loop->advance(std::chrono::milliseconds{0});
        EXPECT_EQ(left, 1) << "put away at once, not left over the other window";
        watch->setGhostShown(false);
        button.show(caret);
        EXPECT_FALSE(real->shown);

        // Back in the field's window, moved meanwhile: its report brings ours back there.
        focused = WindowPlace{field.window, Point{160, 90}};
        watch->fieldReported();
        button.show(caret);
        EXPECT_TRUE(real->shown);
        tick(3);
        EXPECT_EQ(left, 1);
        button.hide();
    }
    // A focus-in in the other window: that one is the field's now.
    focused = other;
    watch->fieldFocused();
    watch->setGhostShown(true);
    tick(3);
    EXPECT_EQ(left, 1);
}

// Firefox, Thunderbird and Writer report a clicked caret only with the next
// key: any button pressed while the ghost window stands ends it at once, but
// for a press on one of our own windows (the accessory button).
TEST_F(WatchFixture, AButtonPressedWhileTheGhostWindowStandsEndsIt) {
    int pressed = 0;
    bool onOwn = false;
    watch->setOnPressed([&] { ++pressed; });
    watch->setPointerOnOwnWindow([&] { return onOwn; });
    watch->fieldFocused();

    watch->buttonPressed();
    EXPECT_EQ(pressed, 0) << "no ghost window stands";
    watch->setGhostShown(true);
    onOwn = true;
    watch->buttonPressed();
    EXPECT_EQ(pressed, 0) << "a press on our own button";
    onOwn = false;
    watch->buttonPressed();
    EXPECT_EQ(pressed, 1);
    watch->setGhostShown(false);
    watch->buttonPressed();
    EXPECT_EQ(pressed, 1) << "the ghost is gone already";
    EXPECT_EQ(left, 0) << "the field's window is still the focused one";
}

TEST_F(WatchFixture, LooksOnlyWhileSomethingOfOursShows) {
    watch->fieldFocused();
    tick(20);
    EXPECT_EQ(asked, 0);
    button.show(caret);
    tick(3);
    EXPECT_GT(asked, 0);
    button.hide();
    const int before = asked;
    focused = std::nullopt;
    tick(20);
    EXPECT_EQ(asked, before);
    EXPECT_EQ(left, 0);
}

TEST_F(WatchFixture, TheButtonStaysHiddenWhileOneOfOurWindowsHasTheFocus) {
    // Murvel's own dialog is a field of its own: no button over it.
    ownFocused = true;
    watch->fieldFocused();
    button.show(caret);
    EXPECT_FALSE(real->shown);
    ownFocused = false;
    button.show(caret);
    EXPECT_TRUE(real->shown);
}

}  // namespace
}  // namespace murvel::InputMethod
