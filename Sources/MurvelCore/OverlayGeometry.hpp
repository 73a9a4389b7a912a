#pragma once

// Where the ghost panel and the accessory button go relative to the caret.
// The caret rectangle is in screen coordinates with y growing downwards from
// the primary screen's top; the returned origins and the clamp frame are
// window coordinates with y growing upwards from its bottom.

#include "MurvelCore/Geometry.hpp"

#include <optional>

namespace murvel::OverlayGeometry {

// The panel starts at the caret's left edge, centred on the caret line, and
// is kept inside the clamp frame on each axis where it fits.
Point overlayOrigin(const Rect& caretRect, const Size& overlaySize, double primaryScreenHeight,
                    const std::optional<Rect>& clampFrame);
// Left of the caret, or right of it when the left would leave the frame.
Point accessoryOrigin(const Rect& caretRect, const Size& accessorySize, double gap, double primaryScreenHeight,
                      const std::optional<Rect>& clampFrame);
// Font size when the field's font is unknown: 0.78 of the caret height in
// 10…40, or 13 for a caret without a usable height.
double fallbackFontSize(double caretHeight);

}  // namespace murvel::OverlayGeometry
