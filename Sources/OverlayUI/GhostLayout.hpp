#pragma once

// How a ghost window draws its text and where it goes, shared by the X11
// overlay and the one that reaches Xwayland from a Wayland session.

#include "MurvelCore/Geometry.hpp"
#include "MurvelCore/TextStyle.hpp"
#include "OverlayUI/QtGhostOverlay.hpp"

#include <QFont>
#include <QString>

#include <string_view>

namespace murvel::OverlayUI {

struct GhostLayout {
    GhostLook look;
    QFont font;
    QString text;
    Rect frame;  // the window's place on the screen, in pixels
};
// Needs a QGuiApplication (fonts, the screen's geometry).
GhostLayout ghostLayout(std::string_view text, const Rect& caret, const TextStyle& style);

}  // namespace murvel::OverlayUI
