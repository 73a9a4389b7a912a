/*
 * Computes where the panel and the accessory button go and how large fallback text is, from the
 * arguments alone: each origin is centred on the caret line, flipped to upward-growing coordinates
 * and then, if a frame is given, moved inside it.
 */
#include "MurvelCore/OverlayGeometry.hpp"

#include <algorithm>

namespace murvel::OverlayGeometry {

namespace {

Point clamped(Point origin, const Size& size, const Rect& frame) {
    // In a frame from 0 to 1000, a width of 300 at x = 900 moves to 700. An axis too large for the
    // frame is left alone, since no position would fit.
    if (size.width <= frame.width) origin.x = std::min(std::max(origin.x, frame.minX()), frame.maxX() - size.width);
    if (size.height <= frame.height) origin.y = std::min(std::max(origin.y, frame.minY()), frame.maxY() - size.height);
    return origin;
}

// Gives the lower edge. With a screen height of 900, a caret middle at 200 and a height of 40, it
// is 900 - 200 - 20 = 680.
double centredY(const Rect& caretRect, double height, double primaryScreenHeight) {
    return primaryScreenHeight - caretRect.midY() - height / 2;
}

}  // namespace

Point overlayOrigin(const Rect& caretRect, const Size& overlaySize, double primaryScreenHeight,
                    const std::optional<Rect>& clampFrame) {
    const Point origin{caretRect.minX(), centredY(caretRect, overlaySize.height, primaryScreenHeight)};
    return clampFrame ? clamped(origin, overlaySize, *clampFrame) : origin;
}

Point accessoryOrigin(const Rect& caretRect, const Size& accessorySize, double gap, double primaryScreenHeight,
                      const std::optional<Rect>& clampFrame) {
    Point origin{caretRect.minX() - gap - accessorySize.width,
                 centredY(caretRect, accessorySize.height, primaryScreenHeight)};
    if (!clampFrame) return origin;
    // Must come before the clamping, which would otherwise push the button over the caret.
    if (origin.x < clampFrame->minX()) origin.x = caretRect.maxX() + gap;
    return clamped(origin, accessorySize, *clampFrame);
}

double fallbackFontSize(double caretHeight) {
    if (caretHeight > 1) return std::clamp(caretHeight * 0.78, 10.0, 40.0);
    return 13;
}

}  // namespace murvel::OverlayGeometry
