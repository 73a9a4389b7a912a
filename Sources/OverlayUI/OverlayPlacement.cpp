/*
 * Places windows by turning the available area into bottom-left coordinates, asking the shared
 * geometry rules for an origin, and turning that origin back. The caret is handed on as it came.
 */
#include "OverlayUI/OverlayPlacement.hpp"

#include "MurvelCore/OverlayGeometry.hpp"

namespace murvel::OverlayUI {

namespace {

// Top-left ↔ bottom-left: the same rectangle seen from the other edge.
std::optional<Rect> flipped(const std::optional<Rect>& r, double height) {
    if (!r) return std::nullopt;
    return Rect{r->x, height - r->y - r->height, r->width, r->height};
}

}  // namespace

Point ghostTopLeft(const Rect& caret, const Size& size, const Rect& screen, const std::optional<Rect>& available) {
    double h = screen.height;
    Point origin = OverlayGeometry::overlayOrigin(caret, size, h, flipped(available, h));
    // The origin is the window's bottom edge measured upwards, so its height comes off too: with h
    // = 1080, origin.y = 100 and a height of 30 the top is at 950.
    return Point{origin.x, h - origin.y - size.height};
}

Point accessoryTopLeft(const Rect& caret, const Size& size, double gap, const Rect& screen,
                       const std::optional<Rect>& available) {
    double h = screen.height;
    Point origin = OverlayGeometry::accessoryOrigin(caret, size, gap, h, flipped(available, h));
    return Point{origin.x, h - origin.y - size.height};
}

}  // namespace murvel::OverlayUI
