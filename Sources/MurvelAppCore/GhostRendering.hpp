#pragma once

// Draws and hides the ghost text at the caret. Main thread only.

#include "MurvelCore/Geometry.hpp"
#include "MurvelCore/TextStyle.hpp"

#include <string_view>

namespace murvel {

class GhostRendering {
public:
    virtual ~GhostRendering() = default;
    // Replaces whatever ghost was shown. The rectangle is the caret in global
    // screen points (top-left origin, y downwards).
    virtual void show(std::string_view text, const Rect& caret, const TextStyle& style) = 0;
    // Harmless when nothing is shown.
    virtual void hide() = 0;
    // Whether the last ghost shown can be seen: a renderer with no safe
    // surface for the field draws nothing. Shortcuts act only on a ghost the
    // user can see.
    virtual bool isVisible() const { return true; }
};

}  // namespace murvel
