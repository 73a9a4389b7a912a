#include "OverlayUI/XwaylandGhostOverlay.hpp"

#include "OverlayUI/GhostLayout.hpp"

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <sys/uio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace murvel::OverlayUI {

namespace {

// The SHAPE extension, spoken through libxcb's request interface (its own
// library is not needed for two requests). libxcb keeps an id in it.
xcb_extension_t shapeExtension = {"SHAPE", 0};
constexpr std::uint8_t shapeQueryVersion = 0, shapeRectangles = 1;
constexpr std::uint8_t shapeSet = 0, shapeInput = 2, shapeUnsorted = 0;

// Larger ghosts than this are cut (one line of text never needs more).
constexpr int maxWidth = 2000, maxHeight = 200;

struct VersionReply {
    std::uint8_t responseType, pad;
    std::uint16_t sequence;
    std::uint32_t length;
    std::uint16_t major, minor;
};

// Input shapes came with SHAPE 1.1.
bool hasInputShapes(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &shapeExtension);
    if (!ext || !ext->present) return false;
    struct {
        std::uint8_t major, minor;
        std::uint16_t length;
    } request{};
    iovec parts[3];
    parts[2] = {&request, sizeof request};
    xcb_protocol_request_t info{1, &shapeExtension, shapeQueryVersion, 0};
    const unsigned sequence = xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &info);
    xcb_generic_error_t* error = nullptr;
    auto* reply = static_cast<VersionReply*>(xcb_wait_for_reply(c, sequence, &error));
    std::free(error);
    const bool ok = reply && (reply->major > 1 || (reply->major == 1 && reply->minor >= 1));
    std::free(reply);
    return ok;
}

// Clicks on the window go through it, to the field beneath.
bool clearInputShape(xcb_connection_t* c, xcb_window_t window) {
    struct {
        std::uint8_t major, minor;
        std::uint16_t length;
        std::uint8_t operation, kind, ordering, pad;
        std::uint32_t window;
        std::int16_t x, y;
    } request{};
    static_assert(sizeof request == 16);
    request.operation = shapeSet;
    request.kind = shapeInput;
    request.ordering = shapeUnsorted;
    request.window = window;
    iovec parts[3];
    parts[2] = {&request, sizeof request};
    xcb_protocol_request_t info{1, &shapeExtension, shapeRectangles, 1};
    xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &info)};
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    std::free(error);
    return error == nullptr;
}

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

struct XwaylandGhostOverlay::Display {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    std::uint32_t maxRequestBytes = 0;

    ~Display() {
        if (connection) xcb_disconnect(connection);
    }
    bool broken() const { return xcb_connection_has_error(connection) != 0; }
    // Errors of the unchecked requests are of no use here; they are dropped
    // so that nothing piles up (the window asks for no events).
    void drain() const {
        while (xcb_generic_event_t* e = xcb_poll_for_event(connection)) std::free(e);
    }
};

std::shared_ptr<XwaylandGhostOverlay> XwaylandGhostOverlay::connect() {
    if (!QGuiApplication::instance() || !QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return nullptr;
    const char* name = std::getenv("DISPLAY");
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!name || !*name || !primary) return nullptr;
    // A scaled screen puts Xwayland's pixels elsewhere than the compositor's points.
    for (QScreen* s : QGuiApplication::screens())
        if (s->devicePixelRatio() != 1.0) return nullptr;
    auto display = std::make_unique<Display>();
    int screenNumber = 0;
    display->connection = xcb_connect(name, &screenNumber);
    xcb_connection_t* c = display->connection;
    if (display->broken()) return nullptr;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return nullptr;
    const xcb_screen_t* screen = screens.data;
    // The root must span what the compositor shows, or its coordinates are not the screen's.
    const QRect all = primary->virtualGeometry();
    if (screen->width_in_pixels != all.width() || screen->height_in_pixels != all.height()) return nullptr;
    const std::optional<xcb_visualid_t> visual = argbVisual(screen);
    if (!visual || !hasInputShapes(c)) return nullptr;

    const xcb_colormap_t colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, *visual);
    display->window = xcb_generate_id(c);
    // In the order of their mask bits: background, border, override-redirect, colormap.
    const std::uint32_t values[] = {0, 0, 1, colormap};
    xcb_void_cookie_t made = xcb_create_window_checked(
        c, 32, display->window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, *visual,
        XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values);
    if (xcb_generic_error_t* error = xcb_request_check(c, made)) {
        std::free(error);
        return nullptr;
    }
    if (!clearInputShape(c, display->window)) return nullptr;
    display->gc = xcb_generate_id(c);
    xcb_create_gc(c, display->gc, display->window, 0, nullptr);
    display->maxRequestBytes = xcb_get_maximum_request_length(c) * 4;
    xcb_flush(c);
    if (display->broken()) return nullptr;
    return std::shared_ptr<XwaylandGhostOverlay>(new XwaylandGhostOverlay(std::move(display)));
}

XwaylandGhostOverlay::XwaylandGhostOverlay(std::unique_ptr<Display> display) : display_(std::move(display)) {}

XwaylandGhostOverlay::~XwaylandGhostOverlay() = default;

void XwaylandGhostOverlay::show(std::string_view text, const Rect& caret, const TextStyle& style) {
    if (text.empty()) {
        hide();
        return;
    }
    if (display_->broken()) return;
    display_->drain();
    const GhostLayout layout = ghostLayout(text, caret, style);
    const Rect& frame = layout.frame;
    if (mapped_ && lastText_ == std::string(text) && lastFrame_ == frame) return;
    const int width = std::clamp(static_cast<int>(frame.width), 1, maxWidth);
    const int height = std::clamp(static_cast<int>(frame.height), 1, maxHeight);

    // Premultiplied ARGB in the machine's byte order: the 32-bit visual's pixels.
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        const GhostLook& look = layout.look;
        p.setFont(layout.font);
        p.setPen(QColor::fromRgbF(float(look.red), float(look.green), float(look.blue), float(look.alpha)));
        p.drawText(QRect(0, 0, width, height), Qt::AlignLeft | Qt::AlignVCenter, layout.text);
    }

    xcb_connection_t* c = display_->connection;
    const xcb_window_t window = display_->window;
    // The picture becomes the window's background, which the server paints
    // itself whenever the window shows: no events to answer.
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, 32, pixmap, window, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
    const int stride = static_cast<int>(image.bytesPerLine());
    const int rowsPerRequest = std::max(1, static_cast<int>((display_->maxRequestBytes - 64) / stride));
    for (int y = 0; y < height; y += rowsPerRequest) {
        const int rows = std::min(rowsPerRequest, height - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, display_->gc, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, 32,
                      static_cast<std::uint32_t>(rows * stride), image.constScanLine(y));
    }
    const std::uint32_t geometry[] = {static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(frame.x))),
                                      static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(frame.y))),
                                      static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                      XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         geometry);
    xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_free_pixmap(c, pixmap);
    xcb_clear_area(c, 0, window, 0, 0, 0, 0);
    if (!mapped_) xcb_map_window(c, window);
    xcb_flush(c);
    mapped_ = true;
    lastText_ = std::string(text);
    lastFrame_ = frame;
}

bool XwaylandGhostOverlay::isVisible() const {
    if (!mapped_ || display_->broken()) return false;
    display_->drain();  // reading is what notices a closed connection
    return !display_->broken();
}

void XwaylandGhostOverlay::hide() {
    lastText_.reset();
    lastFrame_.reset();
    if (!mapped_) return;
    mapped_ = false;
    if (display_->broken()) return;
    xcb_unmap_window(display_->connection, display_->window);
    xcb_flush(display_->connection);
}

}  // namespace murvel::OverlayUI
