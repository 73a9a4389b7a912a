/*
 * Pins down the rules that decide, from a client's name and the rectangles it reports, where a
 * caret is and what may be drawn beside it. A name gives a kind; the kind tells how to read a
 * cursor location and whether ghost text goes into the preedit, an overlay or nowhere. Caret
 * candidates are tried in a fixed order, and unusable ones fall through to the next. The last
 * tests move a reported caret along with typed text and find a free place for the accessory
 * button. The rules take plain values, so tables of cases cover them without a running desktop.
 */
#include "InputMethod/FieldRules.hpp"
#include "InputMethod/ImeAccessory.hpp"
#include "MurvelCore/OverlayGeometry.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace murvel::InputMethod {
namespace {

// Bounds for the caret checks; rectangles here have y growing downwards.
const Rect screen{0, 0, 1024, 768};
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The GTK names are matched by prefix and carry the program behind the colon. GNOME Shell's must
// match in full, so a longer name that begins the same way is an ordinary other client.
TEST(FieldRules, ClientNames) {
    EXPECT_EQ(clientKind("gtk3-im:gedit"), ClientKind::gtk3);
    EXPECT_EQ(clientKind("gtk4-im:murvel-gtk4-window"), ClientKind::gtk4);
    EXPECT_EQ(clientKind("QIBusInputContext"), ClientKind::qt);
    EXPECT_EQ(clientKind("fake"), ClientKind::none);
    EXPECT_EQ(clientKind(""), ClientKind::none);
    EXPECT_EQ(clientKind("xim"), ClientKind::other);
    EXPECT_EQ(clientKind("gnome-shell"), ClientKind::shell);
    EXPECT_EQ(clientKind("gnome-shell-extension"), ClientKind::other);
    EXPECT_EQ(clientProgramName("gtk3-im:gedit"), "gedit");
    EXPECT_EQ(clientProgramName("QIBusInputContext"), "");
    // Every kind has its own row.
    for (ClientKind kind : {ClientKind::none, ClientKind::gtk3, ClientKind::gtk4, ClientKind::qt, ClientKind::shell,
                            ClientKind::other})
        EXPECT_EQ(clientProfile(kind).kind, kind);
}

TEST(FieldRules, SecretFields) {
    EXPECT_TRUE(isSecurePurpose(purposePassword));
    EXPECT_TRUE(isSecurePurpose(purposePin));
    EXPECT_FALSE(isSecurePurpose(0));  // free form
    EXPECT_FALSE(isSecurePurpose(6));  // email

    EXPECT_TRUE(isMaskedText("\u25CF\u25CF\u25CF"));
    EXPECT_TRUE(isMaskedText("\u2022\u2022"));
    EXPECT_TRUE(isMaskedText("***"));
    // Empty text has no character that is not a bullet, so it needs its own answer: otherwise each
    // empty field would count as secret.
    EXPECT_FALSE(isMaskedText(""));
    EXPECT_FALSE(isMaskedText("\u25CF\u25CFa"));
    EXPECT_FALSE(isMaskedText("a*b"));
    EXPECT_FALSE(isMaskedText("\xe2\x97"));  // a cut-off bullet is no mask

    EXPECT_TRUE(isSecureRoleName("password text"));
    EXPECT_FALSE(isSecureRoleName("text"));
}

TEST(FieldRules, CaretRectanglesThatCannotPlaceAnything) {
    EXPECT_TRUE(saneCaretRect({100, 100, 1, 18}, screen));
    // A caret may have no width, since toolkits report it as a bare line, but it needs a height.
    EXPECT_TRUE(saneCaretRect({100, 100, 0, 18}, screen));
    // Comparisons with NaN are false, so a test written as "reject if too small or too large"
    // would let it through. The other rows are infinite, have no positive height, or are far too
    // large or too far off the screen.
    const Rect bad[] = {
        {nan, 100, 1, 18},   {100, inf, 1, 18},   {100, 100, 1, nan}, {100, 100, 1, 0},   {100, 100, 1, -5},
        {100, 100, 1, 5000}, {100, 100, 1e9, 18}, {1e7, 100, 1, 18},  {100, -1e6, 1, 18}, {-5000, 10, 1, 18},
    };
    for (const Rect& r : bad) EXPECT_FALSE(saneCaretRect(r, screen)) << r.x << "," << r.y << "," << r.height;
}

TEST(FieldRules, CursorLocationPerToolkit) {
    // GTK 3 reports the caret itself; Qt a 10 px rectangle centred on it.
    EXPECT_EQ(caretFromCursorLocation(ClientKind::gtk3, {210, 80, 0, 17}, screen), (Rect{210, 80, 1, 17}));
    // The caret is the middle of Qt's rectangle: 205 + 10 / 2 = 210. The result is 1 px wide
    // whatever width came in.
    EXPECT_EQ(caretFromCursorLocation(ClientKind::qt, {205, 80, 10, 17}, screen), (Rect{210, 80, 1, 17}));
    // GNOME Shell passes its clients' carets on in screen coordinates.
    EXPECT_EQ(caretFromCursorLocation(ClientKind::shell, {156, 152, 0, 17}, screen), (Rect{156, 152, 1, 17}));
    // GTK 4 on ibus 1.5.27: widget-relative x/y, w 50, h the window's height.
    EXPECT_FALSE(caretFromCursorLocation(ClientKind::gtk4, {12, 40, 50, 300}, screen));
    EXPECT_FALSE(caretFromCursorLocation(ClientKind::none, {210, 80, 0, 17}, screen));
    // An all-zero rectangle fails for its missing height, so it does not put the caret in the
    // screen's corner.
    EXPECT_FALSE(caretFromCursorLocation(ClientKind::gtk3, {0, 0, 0, 0}, screen));
    EXPECT_FALSE(caretFromCursorLocation(ClientKind::qt, {205, 80, 10, 1e6}, screen));
}

// Starts with all four sources and spoils the best one at each step. The changes add up, so the
// order of the steps is the order of preference under test.
TEST(FieldRules, CaretSourceOrder) {
    CaretCandidates all;
    all.glyphBeforeExtents = Rect{100, 50, 8, 17};
    all.glyphAfterExtents = Rect{120, 50, 8, 17};
    all.cursorLocation = Rect{300, 50, 1, 17};
    all.fieldFrame = Rect{90, 45, 300, 25};

    auto c = chooseCaret(all, screen);
    ASSERT_TRUE(c);
    // The caret stands at the right edge of the glyph before it: 100 + 8 = 108.
    EXPECT_EQ(c->rect, (Rect{108, 50, 1, 17}));
    EXPECT_EQ(c->source, CaretSource::glyphBefore);

    all.glyphBeforeExtents = Rect{100, 50, 8, 0};  // a line break: no height
    c = chooseCaret(all, screen);
    ASSERT_TRUE(c);
    // With the glyph after the caret, its left edge counts, so x stays 120.
    EXPECT_EQ(c->rect, (Rect{120, 50, 1, 17}));
    EXPECT_EQ(c->source, CaretSource::glyphAfter);

    all.glyphAfterExtents = Rect{nan, 50, 8, 17};
    c = chooseCaret(all, screen);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->source, CaretSource::ibusCursor);

    all.cursorLocation.reset();
    c = chooseCaret(all, screen);
    ASSERT_TRUE(c);
    // The last resort is a guess inside the field's corner: 90 + 4 across, 45 + 3 down, 16 high.
    EXPECT_EQ(c->rect, (Rect{94, 48, 1, 16}));
    EXPECT_EQ(c->source, CaretSource::frame);

    all.fieldFrame = Rect{inf, 0, 10, 10};
    EXPECT_FALSE(chooseCaret(all, screen));
    EXPECT_FALSE(chooseCaret({}, screen));
}

TEST(FieldRules, GhostSurfacePerClient) {
    struct Case {
        ClientKind kind;
        // Whether an overlay can be used at all. The GTK 3 rows show preedit either way; Qt, the
        // shell and other clients fall to none without one.
        bool overlay;
        GhostSurface surface;
    } cases[] = {
        {ClientKind::gtk3, true, GhostSurface::preedit},  {ClientKind::gtk3, false, GhostSurface::preedit},
        {ClientKind::gtk4, false, GhostSurface::preedit}, {ClientKind::qt, true, GhostSurface::overlay},
        {ClientKind::qt, false, GhostSurface::none},      {ClientKind::other, true, GhostSurface::overlay},
        {ClientKind::none, true, GhostSurface::none},     {ClientKind::shell, false, GhostSurface::none},
        {ClientKind::shell, true, GhostSurface::overlay},
    };
    for (const Case& c : cases) EXPECT_EQ(chooseGhostSurface(c.kind, c.overlay), c.surface) << int(c.kind);
    // Through Xwayland only GNOME Shell's caret is on the screen.
    for (ClientKind kind : {ClientKind::gtk3, ClientKind::gtk4, ClientKind::qt, ClientKind::other}) {
        // On plain X11 the overlay serves these kinds; under Xwayland the same kinds are refused.
        EXPECT_TRUE(overlayServes(kind, OverlayReach::x11)) << int(kind);
        EXPECT_FALSE(overlayServes(kind, OverlayReach::xwayland)) << int(kind);
    }
    EXPECT_TRUE(overlayServes(ClientKind::shell, OverlayReach::xwayland));
}

// The shift is the width of the text gained or lost before the caret. It exists only if one text
// before the caret continues the other: "ab" to "abXYZ" gives 3 × 9 = 27, and "hello" back to "he"
// gives -27. With "teh" and "the" neither continues the other, so there is no answer, although the
// caret index is the same.
TEST(FieldRules, CaretShiftSinceTheShellsReport) {
    // Every character 9 px wide, "é" 10; nothing for "?" (no width known).
    auto advance = [](std::string_view text) -> std::optional<double> {
        // An unknown width must end in no shift at all, not in a shift of zero, which would claim
        // that the caret stayed put.
        if (text.find('?') != std::string_view::npos) return std::nullopt;
        return 9.0 * static_cast<double>(scalarCount(text)) + (text.find("\u00e9") != std::string_view::npos ? 1 : 0);
    };
    struct Case {
        const char* name;
        FieldText reported, now;
        std::optional<double> shift;
    } cases[] = {
        {"a character typed", {"Please", 6, 6}, {"Please ", 7, 7}, 9},
        {"several at once, mid-text", {"ab cd", 2, 2}, {"abXYZ cd", 5, 5}, 27},
        {"a multi-byte one", {"caf", 3, 3}, {"caf\u00e9", 4, 4}, 10},
        {"BackSpace", {"tomo", 4, 4}, {"tom", 3, 3}, -9},
        {"the caret moved left", {"hello", 5, 5}, {"hello", 2, 2}, -27},
        {"nothing changed before the caret", {"ab", 1, 1}, {"aXb", 1, 1}, 0},
        {"a line break", {"Dear", 4, 4}, {"Dear\n", 5, 5}, std::nullopt},
        {"a tab", {"x", 1, 1}, {"x\t", 2, 2}, std::nullopt},
        {"a selection", {"abc", 3, 0}, {"abcd", 4, 4}, std::nullopt},
        {"text replaced", {"teh", 3, 3}, {"the", 3, 3}, std::nullopt},
        {"no width known", {"a", 1, 1}, {"a?", 2, 2}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(caretShiftSinceReport(c.reported, c.now, advance), c.shift) << c.name;
    // A missing measuring function counts like an unknown width.
    EXPECT_FALSE(caretShiftSinceReport({"a", 1, 1}, {"ab", 2, 2}, nullptr));
}

// Places are tried in turn: the margin left of the text, right of text and ghost, below the line,
// above it. At the right, x is caret + text after + gap: 350 + 80 + 8 = 438. With 650 + 40 + 8 =
// 698 the button would end at 720, past the field's edge at 700, so it goes below.
TEST(FieldRules, AccessoryBesideTheCaretLineClearOfTextAndGhost) {
    const Rect editor{100, 200, 600, 400}, entry{100, 100, 300, 30};
    const std::optional<double> none;
    struct Case {
        const char* name;
        // Beside the line the button is centred on the caret's height: 260 + 18 / 2 - 11 = 258.
        // Below, it leaves 2 px, 260 + 18 + 2 = 280, and is centred across the caret, 650 - 11 =
        // 639.
        Rect caret;
        // The frame also limits the button: in the full entry, centring gives 379, but 400 - 22 =
        // 378 is the furthest it may go. There it sits under the frame, 130 + 2 = 132, not under
        // the caret. A frame that does not contain the caret is disregarded.
        std::optional<Rect> field;
        // Widths of the line's text on either side of the caret. The line starts at caret.x -
        // before: 461 - 328 = 133 leaves 33 px of margin, which would hold button and gap (30),
        // yet is refused as too tight for a measured width.
        double before, after;
        // Widths of the neighbouring lines; none leaves that side free. At 560 a line reaches
        // under the button at 639, at 100 it does not. If both are in the way, below wins.
        std::optional<double> above, below;
        std::optional<Rect> button;
    } cases[] = {
        {"a margin left of the line's text", {400, 260, 1, 18}, editor, 200, 40, none, none, Rect{150, 258, 22, 22}},
        // The measured width may fall short of the drawn one (GNOME Text Editor's
        // line began where the button went).
        {"a margin only as wide as the button: right of the text", {461, 260, 1, 18}, editor, 328, 0, none, none,
         Rect{469, 258, 22, 22}},
        {"no margin: right of the text and the ghost", {350, 260, 1, 18}, editor, 245, 80, none, none,
         Rect{438, 258, 22, 22}},
        {"a full line: below it", {650, 260, 1, 18}, editor, 545, 40, none, none, Rect{639, 280, 22, 22}},
        {"a full line over a long one: above it", {650, 260, 1, 18}, editor, 545, 40, 100.0, 560.0,
         Rect{639, 236, 22, 22}},
        {"long lines all round: below anyway", {650, 260, 1, 18}, editor, 545, 40, 560.0, 560.0,
         Rect{639, 280, 22, 22}},
        {"the last line of a full field: above it", {650, 574, 1, 18}, editor, 545, 40, none, none,
         Rect{639, 550, 22, 22}},
        {"a single-line entry with room", {150, 105, 1, 20}, entry, 45, 60, none, none, Rect{218, 104, 22, 22}},
        {"a full single-line entry: below it", {390, 105, 1, 20}, entry, 285, 0, none, none, Rect{378, 132, 22, 22}},
        // GTK 4's caret in a text view is as tall as the view.
        {"a caret as tall as the field", {350, 206, 1, 388}, editor, 0, 0, none, none, std::nullopt},
        {"no frame: right of the text and the ghost", {350, 260, 1, 18}, std::nullopt, 100, 50, none, none,
         Rect{408, 258, 22, 22}},
        {"a caret outside the frame", {50, 260, 1, 18}, editor, 0, 0, none, none, Rect{58, 258, 22, 22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaretLine line{c.caret, c.field, c.before, c.after, c.above, c.below};
        EXPECT_EQ(accessoryBesideLine(line, 22, 8), c.button);
    }
    // The rectangle handed to the button lands it on the frame by the button's own rule.
    const Rect frame{438, 258, 22, 22};
    const double screenHeight = 768;
    // This rule counts y upwards from the bottom of the screen, so the origin is the button's
    // lower left corner: 768 - 488 - 22 = 258 turns it back into the frame's top.
    Point origin = OverlayGeometry::accessoryOrigin(accessoryAnchorFor(frame, 8), {22, 22}, 8, screenHeight,
                                                    Rect{0, 0, 1024, 768});
    EXPECT_EQ(origin.x, frame.x);
    EXPECT_EQ(screenHeight - origin.y - 22, frame.y);
}

}  // namespace
}  // namespace murvel::InputMethod
