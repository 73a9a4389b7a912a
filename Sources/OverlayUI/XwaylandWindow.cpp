/*
 * Opens a private X connection holding one 32-bit window, created unmapped at 1x1, and shows
 * pictures by uploading each to a pixmap that becomes the window's background. open() is the only
 * way to get an instance and does every check, so the other methods can rely on a window and
 * graphics context being there. show() and hide() pass the state between them in mapped_. Requests
 * are queued until a flush, and a lost connection shows only through broken(), which is why it is
 * asked at the start of the drawing work.
 */
#include "OverlayUI/XwaylandWindow.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace murvel::OverlayUI {

namespace {

// The picture's alpha needs a depth of exactly 32. A depth can be listed without a fitting visual,
// so the search goes on to the next depth until a TrueColor one turns up.
std::optional<xcb_visualid_t> argbVisual(const xcb_screen_t* screen) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
        if (depths.data->depth != 32) continue;
        for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return v.data->visual_id;
        }
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<XwaylandWindow> XwaylandWindow::open(std::uint32_t eventMask) {
    // A prefix test, so platform names such as "wayland-egl" pass too.
    if (!QGuiApplication::instance() || !QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return nullptr;
    const char* name = std::getenv("DISPLAY");
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!name || !*name || !primary) return nullptr;
    // A scaled screen puts Xwayland's pixels elsewhere than the compositor's points.
    for (QScreen* s : QGuiApplication::screens())
        if (s->devicePixelRatio() != 1.0) return nullptr;
    // From here on an early return destroys w, whose destructor disconnects and so releases
    // whatever the server had already made.
    std::unique_ptr<XwaylandWindow> w(new XwaylandWindow);
    int screenNumber = 0;
    // xcb_connect returns an object even when it fails, so failure is read from broken(), and that
    // object still has to be disconnected.
    w->connection_ = xcb_connect(name, &screenNumber);
    xcb_connection_t* c = w->connection_;
    if (w->broken()) return nullptr;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // A display name of ":0.1" gives screen number 1, hence one step. A number past the last
    // screen leaves rem at 0.
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return nullptr;
    const xcb_screen_t* screen = screens.data;
    // The root must span what the compositor shows, or its coordinates are not the screen's.
    const QRect all = primary->virtualGeometry();
    // Two 1920x1080 screens side by side need a root of 3840x1080.
    if (screen->width_in_pixels != all.width() || screen->height_in_pixels != all.height()) return nullptr;
    const std::optional<xcb_visualid_t> visual = argbVisual(screen);
    if (!visual) return nullptr;

    // A window whose visual differs from its parent's needs its own colormap and an explicit
    // border pixel. With either left to be inherited, the server refuses it with a match error.
    const xcb_colormap_t colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, *visual);
    w->window_ = xcb_generate_id(c);
    // In the order of their mask bits: background, border, override-redirect, events, colormap.
    const std::uint32_t values[] = {0, 0, 1, eventMask, colormap};
    // Checked, unlike the other requests: the wait for the server's answer settles here whether
    // the window exists.
    xcb_void_cookie_t made = xcb_create_window_checked(
        c, 32, w->window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, *visual,
        XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
        values);
    if (xcb_generic_error_t* error = xcb_request_check(c, made)) {
        std::free(error);
        return nullptr;
    }
    // Named as the process's own windows are, for whoever lists the server's windows.
    static constexpr char instanceAndClass[] = "murvel\0Murvel";
    // WM_CLASS is two null-terminated strings, so sizeof rightly counts the inner and the closing
    // null: 14 bytes.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w->window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof instanceAndClass, instanceAndClass);
    w->gc_ = xcb_generate_id(c);
    xcb_create_gc(c, w->gc_, w->window_, 0, nullptr);
    // The limit is given in units of four bytes: 65535 units are 262140 bytes.
    w->maxRequestBytes_ = xcb_get_maximum_request_length(c) * 4;
    xcb_flush(c);
    if (w->broken()) return nullptr;
    return w;
}

XwaylandWindow::~XwaylandWindow() {
    if (connection_) xcb_disconnect(connection_);
}

bool XwaylandWindow::broken() const {
    return xcb_connection_has_error(connection_) != 0;
}

void XwaylandWindow::takeEvents(const std::function<void(const xcb_generic_event_t&)>& each) const {
    // xcb allocates each event and leaves it to the caller to free, so the callback must not keep
    // the reference it is handed.
    while (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) {
        if (each) each(*e);
        std::free(e);
    }
}

void XwaylandWindow::show(const QImage& picture, int x, int y) {
    if (broken() || picture.isNull()) return;
    xcb_connection_t* c = connection_;
    const int width = picture.width(), height = picture.height();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, 32, pixmap, window_, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
    const int stride = static_cast<int>(picture.bytesPerLine());
    // A picture larger than one request goes in bands of whole rows, with 64 bytes kept for the
    // request's header. At 262140 bytes and a width of 300 (stride 1200) that is 218 rows, so 500
    // rows go as 218, 218 and 64. At least one row is taken, or the loop would not advance.
    const int rowsPerRequest = std::max(1, static_cast<int>((maxRequestBytes_ - 64) / stride));
    for (int row = 0; row < height; row += rowsPerRequest) {
        const int rows = std::min(rowsPerRequest, height - row);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(row), 0, 32,
                      static_cast<std::uint32_t>(rows * stride), picture.constScanLine(row));
    }
    const std::uint32_t geometry[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                      static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                      XCB_STACK_MODE_ABOVE};
    // Values follow the order of the mask bits. A negative x or y keeps its bits through the cast
    // and the server reads it as signed. Asking for the top each time raises the window over those
    // opened since.
    xcb_configure_window(c, window_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         geometry);
    // The server holds its own reference to a background pixmap, so ours can be freed at once. A
    // new background is not painted by itself: clearing the area (zero width and height mean the
    // whole window) repaints a mapped window, and mapping paints an unmapped one.
    xcb_change_window_attributes(c, window_, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_free_pixmap(c, pixmap);
    xcb_clear_area(c, 0, window_, 0, 0, 0, 0);
    if (!mapped_) xcb_map_window(c, window_);
    xcb_flush(c);
    mapped_ = true;
}

void XwaylandWindow::hide() {
    if (!mapped_) return;
    // Cleared before the connection is looked at, so a window whose server is gone counts as
    // hidden too.
    mapped_ = false;
    if (broken()) return;
    xcb_unmap_window(connection_, window_);
    xcb_flush(connection_);
}

}  // namespace murvel::OverlayUI
