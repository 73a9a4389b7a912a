#pragma once

// The ghost for clients whose preedit cannot hold it (Qt): a frameless,
// input-transparent, always-on-top window of our own at the caret, in the
// field's font and a faded version of its colour. X11 only: Wayland lets no
// client place a window at another application's caret.
//
// The window is see-through: where a compositing manager runs, a translucent
// window that draws only the faded text; where none runs (a plain X server
// cannot blend windows), a window shaped to the glyphs, so that the field
// shows between and around the letters and only the letters are opaque.

#include "MurvelAppCore/GhostRendering.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::OverlayUI {

class GhostWindow;

class QtGhostOverlay final : public GhostRendering {
public:
    // Needs a QApplication on the X11 (xcb) platform; see available().
    QtGhostOverlay();
    ~QtGhostOverlay() override;

    // Whether an overlay can be shown in this session at all.
    static bool available();
    // Whether a compositing manager blends windows on this display now.
    static bool compositing();

    void show(std::string_view text, const Rect& caret, const TextStyle& style) override;
    void hide() override;
    bool isVisible() const;

private:
    GhostWindow& window(bool translucent);

    std::unique_ptr<GhostWindow> window_;
    std::optional<std::string> lastText_;
    std::optional<Rect> lastFrame_;
};

// Font and colour the ghost is drawn with; pure, for tests. The field's own
// size is in points, as the accessibility tree gives it; without one the
// size follows the caret's height in pixels.
struct GhostLook {
    std::string family;  // empty: the application font
    std::optional<double> pointSize;
    double pixelSize;  // when there is no point size
    std::optional<int> weight;  // 100 … 900
    bool italic = false;
    double red, green, blue, alpha;
};
// Without a field colour the ghost takes the desktop's secondary label colour
// at alpha 0.6.
GhostLook ghostLook(const Rect& caret, const TextStyle& style, const RGBAColor& secondaryLabel);
// The desktop's secondary label colour: the application palette's placeholder
// text (light or dark as the theme is), or its text colour where the
// placeholder would not show on the theme's fields. Needs a QGuiApplication.
RGBAColor secondaryLabelColor();

// Text as the overlay draws it, for naming a field's font from its glyphs and
// knowing how far a ghost reaches: the families of the application's default
// and fixed-pitch fonts as installed fonts resolve them, and the advance in
// pixels of a text in a family at a size in points. Need a QGuiApplication.
std::vector<std::string> defaultFontFamilies();
std::optional<double> textAdvance(const std::string& family, double points, std::string_view text);
// The advance of a ghost's text in the font it is drawn with.
double ghostTextWidth(std::string_view text, const Rect& caret, const TextStyle& style);

}  // namespace murvel::OverlayUI
