#pragma once

// The ghost for clients whose preedit cannot hold it (Qt): a frameless,
// input-transparent, always-on-top window of our own at the caret, in the
// field's font and a faded version of its colour. X11 only: Wayland lets no
// client place a window at another application's caret.

#include "MurvelAppCore/GhostRendering.hpp"

#include <memory>
#include <optional>
#include <string>

namespace murvel::OverlayUI {

class GhostWindow;

class QtGhostOverlay final : public GhostRendering {
public:
    // Needs a QApplication on the X11 (xcb) platform; see available().
    QtGhostOverlay();
    ~QtGhostOverlay() override;

    // Whether an overlay can be shown in this session at all.
    static bool available();

    void show(std::string_view text, const Rect& caret, const TextStyle& style) override;
    void hide() override;
    bool isVisible() const;

private:
    std::unique_ptr<GhostWindow> window_;
    std::optional<std::string> lastText_;
    std::optional<Rect> lastFrame_;
};

// Font size (pixels) and colour the ghost is drawn with; pure, for tests.
struct GhostLook {
    std::string family;  // empty: the application font
    double pixelSize;
    double red, green, blue, alpha;
};
GhostLook ghostLook(const Rect& caret, const TextStyle& style);

}  // namespace murvel::OverlayUI
