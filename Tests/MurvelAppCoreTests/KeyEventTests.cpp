/*
 * Checks how a raw key code, flag bits and produced text become a KeyEvent, and when such an event
 * matches a shortcut. The first test runs a table of inputs through classify. The second builds
 * events directly from a kind and checks the key code each one gets when none is given.
 */
#include "MurvelAppCore/KeyEvent.hpp"
#include "MurvelCore/KeyCodeTable.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

// An earlier input outranks a later one: Left Arrow with Option is still navigation, while key
// code 0 with Control is other although it produced "a".
TEST(KeyEvent, ClassifiesByKeyCodeThenModifiersThenText) {
    using Kind = KeyEvent::Kind;
    struct Case {
        std::uint16_t keyCode;
        std::uint64_t flags;
        const char* produced;
        Kind kind;
    };
    const Case cases[] = {
        {KeyCodeTable::tab, 0, "\t", Kind::tab},
        {KeyCodeTable::tab, EventFlags::shift, "", Kind::tab},  // Shift-Tab is still Tab
        {KeyCodeTable::escape, 0, "", Kind::escape},
        {KeyCodeTable::deleteBackward, EventFlags::control, "", Kind::deletion},
        {KeyCodeTable::forwardDelete, 0, "", Kind::deletion},
        {KeyCodeTable::leftArrow, EventFlags::option, "", Kind::navigation},
        {115, 0, "", Kind::navigation},  // Home
        {0, EventFlags::shift, "A", Kind::character},
        {0, EventFlags::control, "a", Kind::other},
        {14, EventFlags::option, "é", Kind::other},  // a chord even when it makes a character
        {0, EventFlags::command, "a", Kind::other},
        {KeyCodeTable::returnKey, 0, "\r", Kind::other},
        {KeyCodeTable::space, 0, " ", Kind::character},
        {0, 0, "", Kind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyCode);
        const KeyEvent event = KeyEvent::classify(c.keyCode, EventFlags{c.flags}, c.produced);
        EXPECT_EQ(event.kind, c.kind);
        EXPECT_EQ(event.keyCode, c.keyCode);
        // Only character events keep their text, so the Tab row that produced "\t" and the Return
        // row that produced "\r" must both end up with an empty string.
        EXPECT_EQ(event.text, c.kind == Kind::character ? c.produced : "");
    }
}

TEST(KeyEvent, DefaultKeyCodesAndShortcutMatching) {
    EXPECT_EQ(KeyEvent(KeyEvent::Kind::tab).keyCode, 48);
    EXPECT_EQ(KeyEvent(KeyEvent::Kind::escape).keyCode, 53);
    EXPECT_EQ(KeyEvent(KeyEvent::Kind::deletion).keyCode, 51);
    EXPECT_EQ(KeyEvent(KeyEvent::Kind::navigation).keyCode, 123);
    // No 16-bit code given to classify can equal -1, so it marks an event without a key.
    EXPECT_EQ(KeyEvent::character("a").keyCode, -1);
    EXPECT_EQ(KeyEvent(KeyEvent::Kind::other).keyCode, -1);

    const KeyEvent capsTab(KeyEvent::Kind::tab, EventFlags{EventFlags::capsLock});
    EXPECT_TRUE(capsTab.matches(KeystrokeShortcut::tab()));  // Caps Lock does not count
    // Shift does count here, although classify gives Shift-Tab the kind tab.
    EXPECT_FALSE(KeyEvent(KeyEvent::Kind::tab, EventFlags{EventFlags::shift}).matches(KeystrokeShortcut::tab()));
    // An unset shortcut matches nothing, not even the event that matched above.
    EXPECT_FALSE(capsTab.matches(std::optional<KeystrokeShortcut>()));
}

}  // namespace
}  // namespace murvel
