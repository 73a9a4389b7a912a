#pragma once

// Where our windows go on an X11 screen (top-left origin, y downwards), by the
// shared overlay geometry rules, which work in bottom-left window
// coordinates.

#include "MurvelCore/Geometry.hpp"

#include <optional>

namespace murvel::OverlayUI {

// `screen` and `available` are the screen's full and available geometry in
// top-left coordinates; the result is the window's top-left corner.
Point ghostTopLeft(const Rect& caret, const Size& size, const Rect& screen, const std::optional<Rect>& available);
Point accessoryTopLeft(const Rect& caret, const Size& size, double gap, const Rect& screen,
                       const std::optional<Rect>& available);

}  // namespace murvel::OverlayUI
