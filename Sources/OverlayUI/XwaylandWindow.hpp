#pragma once

// One override-redirect window of our own on the compositor's Xwayland
// server, on its own X connection: under GNOME Shell (mutter) at scale 1 the
// root's coordinates are the screen's, and the compositor stacks such a
// window above every other at the place it is given. It shows a picture
// through a 32-bit visual (translucent), as the window's background, which
// the server paints itself: no expose events to answer.

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>

class QImage;

namespace murvel::OverlayUI {

class XwaylandWindow {
public:
    // Null when this is no Wayland session (Qt's platform), no display
    // answers, the server offers no 32-bit visual, or a screen is scaled (its
    // X coordinates would not be the screen's). `eventMask`: the X events the
    // window asks for. Needs a QGuiApplication.
    static std::unique_ptr<XwaylandWindow> open(std::uint32_t eventMask);
    ~XwaylandWindow();
    XwaylandWindow(const XwaylandWindow&) = delete;
    XwaylandWindow& operator=(const XwaylandWindow&) = delete;

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t window() const { return window_; }
    bool broken() const;
    bool mapped() const { return mapped_; }

    // Shows `picture` (premultiplied ARGB32) with its top-left corner at x, y,
    // above every window.
    void show(const QImage& picture, int x, int y);
    void hide();
    // Hands each event queued on the connection to `each` (none: dropped);
    // reading is also what notices a closed connection.
    void takeEvents(const std::function<void(const xcb_generic_event_t&)>& each = nullptr) const;

private:
    XwaylandWindow() = default;

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::uint32_t maxRequestBytes_ = 0;
    bool mapped_ = false;
};

}  // namespace murvel::OverlayUI
