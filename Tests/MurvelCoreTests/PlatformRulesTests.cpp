/*
 * Checks rules that turn platform facts into decisions: whether the clipboard may be read and what
 * text is taken from it, which accessibility roles count as text entry, and where overlays are
 * placed beside the caret. The expectations are plain values in and out, so no window or clipboard
 * is needed. The geometry tests take a caret measured from one vertical edge and expect an origin
 * measured from the other, using the screen height to flip between them.
 */
#include "MurvelCore/ClipboardRules.hpp"
#include "MurvelCore/FieldClassification.hpp"
#include "MurvelCore/OverlayGeometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace murvel {
namespace {

using State = ClipboardAccessState;

TEST(ClipboardAccess, StatesAndWhatTheyAllow) {
    // With the second argument false the raw value is ignored, even an unknown one such as 7.
    for (const std::int64_t raw : {0, 1, 2, 3, 7}) {
        EXPECT_EQ(ClipboardAccess::fromAccessBehaviorRawValue(raw, false), State::unrestricted) << raw;
    }
    struct Case {
        std::int64_t raw;
        State state;
        bool reads;
        const char* token;
    } cases[] = {
        {0, State::notDetermined, true, "default"},
        {1, State::ask, false, "ask"},
        {2, State::allowed, true, "alwaysAllow"},
        {3, State::denied, false, "alwaysDeny"},
        {7, State::ask, false, "ask"},
    };
    for (const Case& c : cases) {
        const State state = ClipboardAccess::fromAccessBehaviorRawValue(c.raw, true);
        EXPECT_EQ(state, c.state) << c.raw;
        EXPECT_EQ(ClipboardAccess::allowsCaptureRead(state), c.reads) << c.raw;
        // The warning and its title appear exactly when reading is forbidden, so a state can't
        // block capture without telling the user.
        EXPECT_EQ(ClipboardAccess::showsSettingsWarning(state), !c.reads) << c.raw;
        EXPECT_EQ(ClipboardAccess::settingsWarningTitle(state).has_value(), !c.reads) << c.raw;
        EXPECT_EQ(ClipboardAccess::doctorToken(state), c.token) << c.raw;
    }
    EXPECT_EQ(ClipboardAccess::doctorToken(State::unrestricted), "unrestricted");
    EXPECT_EQ(ClipboardAccess::settingsWarningTitle(State::denied), "Clipboard permission");
    EXPECT_EQ(ClipboardAccess::settingsWarningMessage(State::denied),
              "Murvel can't read the clipboard in this session: Wayland gives it only to the window in front, not to "
              "Murvel while you type in another application. Until then, clipboard context stays off.");
    EXPECT_FALSE(ClipboardAccess::settingsWarningMessage(State::allowed).has_value());
    EXPECT_EQ(clipboardAccessStateFromRawValue("notDetermined"), State::notDetermined);
    // Raw names are matched with their letter case: "Ask" is not a state. They also differ from
    // the doctor tokens, where notDetermined is written "default".
    EXPECT_FALSE(clipboardAccessStateFromRawValue("Ask").has_value());
}

TEST(ClipboardPolicy, Snippets) {
    const std::optional<std::string> text = std::string("  hello\nworld  ");
    // One sensitive type is enough to withhold the snippet, even when plain text is offered beside
    // it.
    for (const auto& type : ClipboardPolicy::sensitiveTypes()) {
        EXPECT_FALSE(ClipboardPolicy::snippet({"text/plain;charset=utf-8", std::string(type)}, text).has_value())
            << type;
    }
    // This lower-case type is not treated as sensitive, so the text passes, trimmed at both ends
    // with its inner line break kept.
    EXPECT_EQ(ClipboardPolicy::snippet({"text/plain", "org.nspasteboard.concealedtype"}, text), "hello\nworld");
    EXPECT_FALSE(ClipboardPolicy::snippet({"text/plain"}, std::string(" \n\t ")).has_value());
    EXPECT_FALSE(ClipboardPolicy::sanitized(std::nullopt).has_value());
    // Inside the blanks are 600 characters in 601 bytes, as the accented letter takes two.
    // Trimming comes before the cut, so the leading blanks use up none of the 500: 300 + 1 + 199.
    const std::string long600 = "  " + std::string(300, 'a') + "\u00E9" + std::string(299, 'b') + "  ";
    const auto cut = ClipboardPolicy::sanitized(long600);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(*cut, std::string(300, 'a') + "\u00E9" + std::string(199, 'b'));  // 500 characters, not bytes
}

TEST(FieldClassification, Roles) {
    EXPECT_TRUE(FieldClassification::isSecure(std::string("AXSecureTextField")));
    EXPECT_FALSE(FieldClassification::isSecure(std::nullopt));
    EXPECT_FALSE(FieldClassification::isSecure(std::string("AXTextField")));
    for (const char* role : {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField"}) {
        EXPECT_TRUE(FieldClassification::isTextEntryRole(std::string(role))) << role;
    }
    for (const char* role : {"AXStaticText", "AXButton", "axtextfield"}) {
        EXPECT_FALSE(FieldClassification::isTextEntryRole(std::string(role))) << role;
    }
    EXPECT_FALSE(FieldClassification::isTextEntryRole(std::nullopt));
}

TEST(OverlayGeometry, GhostPanel) {
    const Rect caret{100, 200, 2, 20};  // mid y 210
    // y is 1000 - 210 - 15 = 775, which centres the 30 high panel on the caret's middle; x is the
    // caret's left edge.
    EXPECT_EQ(OverlayGeometry::overlayOrigin(caret, {300, 30}, 1000, std::nullopt), (Point{100, 775}));
    const Rect frame{0, 0, 350, 1000};
    // 100 + 300 would pass the frame's right edge at 350, so x moves back to 350 - 300 = 50.
    EXPECT_EQ(OverlayGeometry::overlayOrigin(caret, {300, 30}, 1000, frame), (Point{50, 775}));   // ends at the edge
    EXPECT_EQ(OverlayGeometry::overlayOrigin(caret, {400, 30}, 1000, frame), (Point{100, 775}));  // wider: unclamped
    // The caret's middle is at 1000, so y would be 1000 - 1000 - 15 = -15; it is raised to 0.
    EXPECT_EQ(OverlayGeometry::overlayOrigin(Rect{100, 990, 2, 20}, {50, 30}, 1000, frame), (Point{100, 0}));
}

TEST(OverlayGeometry, AccessoryButton) {
    const Rect caret{10, 200, 2, 20};
    // The button goes left of the caret: 10 - 8 - 22 = -20. With no frame to respect, the negative
    // x stands.
    EXPECT_EQ(OverlayGeometry::accessoryOrigin(caret, {22, 22}, 8, 1000, std::nullopt), (Point{-20, 779}));
    // The same -20 lies outside this frame, so the button moves to the right side: 10 + 2 + 8 =
    // 20.
    EXPECT_EQ(OverlayGeometry::accessoryOrigin(caret, {22, 22}, 8, 1000, Rect{0, 0, 500, 1000}), (Point{20, 779}));
    EXPECT_EQ(OverlayGeometry::accessoryOrigin(Rect{100, 200, 2, 20}, {22, 22}, 8, 1000, Rect{0, 0, 500, 1000}),
              (Point{70, 779}));
}

TEST(OverlayGeometry, FallbackFontSize) {
    struct Case {
        // The size is 0.78 of the height, held between 10 and 40: 20 gives 15.6, 60 would give
        // 46.8 and 5 would give 3.9. A height of 1 or less, or NaN, is no usable measurement and
        // gives 13 instead of the lower bound.
        double height, size;
    } cases[] = {{20, 15.6}, {60, 40}, {5, 10}, {1, 13}, {0, 13}, {-4, 13}, {std::nan(""), 13}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(OverlayGeometry::fallbackFontSize(c.height), c.size) << c.height;
}

}  // namespace
}  // namespace murvel
