#include "OverlayUI/GhostLayout.hpp"
#include "OverlayUI/OverlayPlacement.hpp"
#include "OverlayUI/QtGhostOverlay.hpp"
#include "OffscreenApplication.hpp"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QPalette>

#include <gtest/gtest.h>

namespace murvel::OverlayUI {
namespace {

const Rect screen{0, 0, 1024, 768};

TEST(OverlayPlacement, GhostSitsRightOfTheCaretCentredOnItsLine) {
    Point p = ghostTopLeft({200, 100, 1, 20}, {80, 18}, screen, screen);
    EXPECT_EQ(p.x, 200);
    EXPECT_EQ(p.y, 101);  // centre 110 minus half the height
    // Near the right edge it is shifted left to end at the screen's edge.
    p = ghostTopLeft({1000, 100, 1, 20}, {80, 18}, screen, screen);
    EXPECT_EQ(p.x, 1024 - 80);
}

TEST(OverlayPlacement, AccessoryLeftOfTheCaretOrRightNearTheEdge) {
    Point p = accessoryTopLeft({500, 300, 1, 20}, {22, 22}, 8, screen, screen);
    EXPECT_EQ(p.x, 500 - 30);
    EXPECT_EQ(p.y, 310 - 11);
    p = accessoryTopLeft({10, 300, 1, 20}, {22, 22}, 8, screen, screen);
    EXPECT_EQ(p.x, 11 + 8);
}

TEST(OverlayPlacement, GhostLookFadesTheFieldColour) {
    const RGBAColor secondary{0.5, 0.5, 0.5, 1};
    TextStyle style;
    style.color = RGBAColor{0.2, 0.2, 0.2, 1};
    GhostLook look = ghostLook({0, 0, 1, 20}, style, secondary);
    EXPECT_DOUBLE_EQ(look.red, 0.2);
    EXPECT_DOUBLE_EQ(look.alpha, 0.5);
    EXPECT_DOUBLE_EQ(look.pixelSize, 15.6);
    style.color->alpha = 0.5;
    style.fontSize = 12;
    style.fontName = "DejaVu Sans Mono";
    look = ghostLook({0, 0, 1, 60}, style, secondary);
    EXPECT_DOUBLE_EQ(look.alpha, 0.25);
    // The field's own font, at its size in points, whatever the caret's height.
    EXPECT_EQ(look.family, "DejaVu Sans Mono");
    EXPECT_EQ(look.pointSize, 12);
    EXPECT_DOUBLE_EQ(ghostLook({0, 0, 1, 0}, {}, secondary).pixelSize, 13);
    EXPECT_FALSE(ghostLook({0, 0, 1, 0}, {}, secondary).pointSize);
}

// A size named by the field is its text's at 100 %: a view zoomed in or out
// draws it as tall as its caret says, and the ghost follows; within the usual
// spread of line over font height the size stands. Weight and slant come along.
TEST(OverlayPlacement, GhostFontIsTheFieldsScaledAsTallAsItsCaret) {
    offscreenApplication();
    TextStyle style;
    style.fontName = "DejaVu Serif";
    style.fontSize = 12;
    style.fontWeight = 700;
    style.italic = true;
    QFont plain("DejaVu Serif");
    plain.setPointSizeF(12);
    const double line = QFontMetricsF(plain).height();
    struct Case {
        double caretHeight, points;
    } cases[] = {{line, 12}, {line * 1.3, 12}, {line * 0.8, 12}, {line * 2, 24}, {line * 0.5, 6}, {0, 12}};
    for (const Case& c : cases) {
        const GhostLayout layout = ghostLayout("rrow", {200, 100, 1, c.caretHeight}, style);
        EXPECT_NEAR(layout.font.pointSizeF(), c.points, 0.3) << c.caretHeight;
        EXPECT_EQ(QFontInfo(layout.font).family(), "DejaVu Serif");
        EXPECT_EQ(layout.font.weight(), QFont::Bold);
        EXPECT_TRUE(layout.font.italic());
    }
}

// A field that names no colour gets the desktop's secondary label colour at
// alpha 0.6, from a light theme and from a dark one alike.
TEST(OverlayPlacement, GhostWithoutAFieldColourTakesTheThemesSecondaryLabel) {
    offscreenApplication();
    const QPalette before = QGuiApplication::palette();
    struct Theme {
        const char* name;
        QColor text, base, placeholder, expected;
    };
    const QColor light(0x23, 0x26, 0x29), dark(0xef, 0xf0, 0xf1), lightBase(Qt::white), darkBase(0x23, 0x26, 0x29);
    const QColor lightGrey(0xa1, 0xa9, 0xb1, 0x80), darkGrey(0x70, 0x70, 0x78, 0x80), black(0, 0, 0, 0x80);
    for (const Theme& theme : {Theme{"light", light, lightBase, darkGrey, darkGrey},
                               Theme{"dark", dark, darkBase, lightGrey, lightGrey},
                               // A dark scheme that left the placeholder at the light default.
                               Theme{"dark, placeholder unset", dark, darkBase, black, dark}}) {
        QPalette palette = before;
        palette.setColor(QPalette::Text, theme.text);
        palette.setColor(QPalette::Base, theme.base);
        palette.setColor(QPalette::PlaceholderText, theme.placeholder);
        QGuiApplication::setPalette(palette);
        const GhostLook look = ghostLook({0, 0, 1, 20}, {}, secondaryLabelColor());
        EXPECT_NEAR(look.red, theme.expected.redF(), 1e-6) << theme.name;
        EXPECT_NEAR(look.green, theme.expected.greenF(), 1e-6) << theme.name;
        EXPECT_NEAR(look.blue, theme.expected.blueF(), 1e-6) << theme.name;
        EXPECT_DOUBLE_EQ(look.alpha, 0.6) << theme.name;
    }
    QGuiApplication::setPalette(before);
}

}  // namespace
}  // namespace murvel::OverlayUI
