#pragma once

// The ghost window for a Wayland session, where no Wayland client may place a
// window at another application's caret: an X11 override-redirect window on
// the compositor's Xwayland server, which the compositor stacks above every
// window at the X position it is given. Under GNOME Shell (mutter) at scale 1
// the Xwayland root's coordinates are the screen's, so a caret that the
// compositor itself reported in screen coordinates places it right.
//
// The process's own windows stay Wayland ones: this window has its own X
// connection and shows a picture Qt paints (translucent, through a 32-bit
// visual), and it takes no input (an empty input shape), so clicks go to the
// field beneath.

#include "MurvelAppCore/GhostRendering.hpp"

#include <memory>
#include <optional>
#include <string>

namespace murvel::OverlayUI {

class XwaylandWindow;

class XwaylandGhostOverlay final : public GhostRendering {
public:
    // Connects to the X display the environment names; null when this is no
    // Wayland session (Qt's platform), no display answers, the server offers
    // no 32-bit visual or no input shapes, or the screen is scaled (its X
    // coordinates would not be the screen's). Needs a QGuiApplication.
    static std::shared_ptr<XwaylandGhostOverlay> connect();
    ~XwaylandGhostOverlay() override;

    void show(std::string_view text, const Rect& caret, const TextStyle& style) override;
    void hide() override;
    // False once the X server is gone: a ghost nobody sees must not be accepted.
    bool isVisible() const override;

private:
    explicit XwaylandGhostOverlay(std::unique_ptr<XwaylandWindow> window);

    std::unique_ptr<XwaylandWindow> window_;
    std::optional<std::string> lastText_;
    std::optional<Rect> lastFrame_;
};

}  // namespace murvel::OverlayUI
