#include "ScreenText/X11WindowCapture.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace murvel::ScreenText {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* r) {
    return Reply<T>(r, &std::free);
}

// The top-level ancestor (a child of the root) of a window.
xcb_window_t topLevel(xcb_connection_t* c, xcb_window_t window, xcb_window_t root) {
    for (int depth = 0; depth < 64 && window != root && window != XCB_NONE; ++depth) {
        auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree) return XCB_NONE;
        if (tree->parent == root) return window;
        window = tree->parent;
    }
    return XCB_NONE;
}

std::string windowClass(xcb_connection_t* c, xcb_window_t window) {
    auto prop = reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
    if (!prop) return {};
    int len = xcb_get_property_value_length(prop.get());
    const char* value = static_cast<const char*>(xcb_get_property_value(prop.get()));
    // "instance\0class\0": the class names the application.
    std::string both(value, static_cast<std::size_t>(std::max(len, 0)));
    auto nul = both.find('\0');
    if (nul == std::string::npos) return both;
    std::string cls = both.substr(nul + 1);
    cls = cls.substr(0, cls.find('\0'));
    return cls;
}

// The session's X connection, its screen and the window with the keyboard
// focus: what every question about the focused window starts from.
struct FocusedWindow {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection{nullptr, &xcb_disconnect};
    xcb_screen_t* screen = nullptr;
    xcb_window_t focus = XCB_NONE;
};

std::optional<FocusedWindow> focusedWindow() {
    if (!std::getenv("DISPLAY")) return std::nullopt;
    int screenNumber = 0;
    FocusedWindow f;
    f.connection.reset(xcb_connect(nullptr, &screenNumber));
    xcb_connection_t* c = f.connection.get();
    if (xcb_connection_has_error(c)) return std::nullopt;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::nullopt;
    f.screen = it.data;
    auto focus = reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
    f.focus = focus->focus;
    return f;
}

}  // namespace

ScaledSize captureSize(int width, int height, int longestSide) {
    double scale = std::min(1.0, double(longestSide) / std::max(width, height));
    return {std::max(int(std::floor(width * scale)), 1), std::max(int(std::floor(height * scale)), 1)};
}

std::optional<CapturedWindow> captureFocusedX11Window() {
    auto focused = focusedWindow();
    if (!focused) return std::nullopt;
    xcb_connection_t* c = focused->connection.get();
    if (focused->screen->root_depth != 24 && focused->screen->root_depth != 32) return std::nullopt;
    xcb_window_t window = topLevel(c, focused->focus, focused->screen->root);
    if (window == XCB_NONE) return std::nullopt;
    auto geometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!geometry || geometry->width <= 80 || geometry->height <= 80) return std::nullopt;

    int w = geometry->width, h = geometry->height;
    auto image = reply(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, std::uint16_t(w), std::uint16_t(h), ~0u),
        nullptr));
    if (!image) return std::nullopt;
    const std::uint8_t* pixels = xcb_get_image_data(image.get());
    if (xcb_get_image_data_length(image.get()) < w * h * 4) return std::nullopt;

    ScaledSize size = captureSize(w, h);
    CapturedWindow captured;
    captured.appID = windowClass(c, window);
    captured.image.width = size.width;
    captured.image.height = size.height;
    captured.image.rgba.resize(std::size_t(size.width) * std::size_t(size.height) * 4);
    for (int y = 0; y < size.height; ++y) {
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

std::optional<Point> focusedX11WindowOrigin() {
    auto focused = focusedWindow();
    if (!focused) return std::nullopt;
    xcb_connection_t* c = focused->connection.get();
    // The focus window itself, not its frame: the toolkit counts from there.
    auto moved = reply(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, focused->focus, focused->screen->root, 0, 0), nullptr));
    if (!moved) return std::nullopt;
    return Point{double(moved->dst_x), double(moved->dst_y)};
}

bool x11DisplayAnswers() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(display, nullptr),
                                                                            &xcb_disconnect);
    return !xcb_connection_has_error(connection.get());
}

bool windowCaptureAvailable() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session && std::strcmp(session, "wayland") == 0) return false;
    if (std::getenv("WAYLAND_DISPLAY") && !(session && std::strcmp(session, "x11") == 0)) return false;
    return x11DisplayAnswers();
}

std::optional<std::string> focusedX11WindowClass() {
    auto focused = focusedWindow();
    if (!focused) return std::nullopt;
    xcb_connection_t* c = focused->connection.get();
    const xcb_window_t window = topLevel(c, focused->focus, focused->screen->root);
    if (window == XCB_NONE) return std::nullopt;
    return windowClass(c, window);
}

}  // namespace murvel::ScreenText
