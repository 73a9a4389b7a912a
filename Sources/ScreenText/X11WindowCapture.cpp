/*
 * Fetches the focused top-level window's pixels from the X server and shrinks them to an opaque
 * RGBA image in a single pass. The window is checked for depth and size before its pixels are
 * requested, and captureSize() sets the output size. A failed check or a missing reply ends the
 * capture with nothing.
 */
#include "ScreenText/X11WindowCapture.hpp"

#include "MurvelBase/DesktopSession.hpp"
#include "X11Window/FocusedWindow.hpp"

#include <algorithm>
#include <cmath>

namespace murvel::ScreenText {

using X11Window::reply;

// The scale is capped at 1, so small windows are not enlarged: 2800 × 1600 becomes 1400 × 800,
// while 800 × 600 stays as it is. The lower bound of 1 keeps a very thin window from losing a
// side.
ScaledSize captureSize(int width, int height, int longestSide) {
    double scale = std::min(1.0, double(longestSide) / std::max(width, height));
    return {std::max(int(std::floor(width * scale)), 1), std::max(int(std::floor(height * scale)), 1)};
}

std::optional<CapturedWindow> captureFocusedX11Window() {
    auto display = X11Window::Display::open();
    if (!display) return std::nullopt;
    xcb_connection_t* c = display->connection();
    if (display->screen().root_depth != 24 && display->screen().root_depth != 32) return std::nullopt;
    const auto focus = display->focus();
    const auto window = focus ? display->topLevel(*focus) : std::nullopt;
    if (!window) return std::nullopt;
    auto geometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, *window), nullptr));
    if (!geometry || geometry->width <= 80 || geometry->height <= 80) return std::nullopt;

    int w = geometry->width, h = geometry->height;
    auto image = reply(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, *window, 0, 0, std::uint16_t(w), std::uint16_t(h), ~0u),
        nullptr));
    if (!image) return std::nullopt;
    // Points into the reply, so image must stay alive until the copy loop is done.
    const std::uint8_t* pixels = xcb_get_image_data(image.get());
    // The loop below assumes four bytes per pixel and no row padding; a shorter buffer would be
    // read past its end.
    if (xcb_get_image_data_length(image.get()) < w * h * 4) return std::nullopt;

    ScaledSize size = captureSize(w, h);
    CapturedWindow captured;
    captured.appID = display->className(*window);
    captured.image.width = size.width;
    captured.image.height = size.height;
    captured.image.rgba.resize(std::size_t(size.width) * std::size_t(size.height) * 4);
    for (int y = 0; y < size.height; ++y) {
        // Picks the nearest source row without blending: with h = 1600 and 800 output rows, row 3
        // reads row 6. As y is below size.height, sy stays below h.
        int sy = int(std::int64_t(y) * h / size.height);
        for (int x = 0; x < size.width; ++x) {
            int sx = int(std::int64_t(x) * w / size.width);
            const std::uint8_t* p = pixels + (std::size_t(sy) * w + sx) * 4;  // BGRX, little endian
            std::uint8_t* q = &captured.image.rgba[(std::size_t(y) * size.width + x) * 4];
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            q[3] = 255;
        }
    }
    return captured;
}

bool windowCaptureAvailable() {
    return !DesktopSession::isWayland() && X11Window::displayAnswers();
}

}  // namespace murvel::ScreenText
