#include "OverlayUI/XwaylandGhostOverlay.hpp"

#include "OverlayUI/GhostLayout.hpp"
#include "OverlayUI/XwaylandWindow.hpp"

#include <QColor>
#include <QImage>
#include <QPainter>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <sys/uio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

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

}  // namespace

std::shared_ptr<XwaylandGhostOverlay> XwaylandGhostOverlay::connect() {
    std::unique_ptr<XwaylandWindow> window = XwaylandWindow::open(0);
    if (!window || !hasInputShapes(window->connection()) || !clearInputShape(window->connection(), window->window()))
        return nullptr;
    return std::shared_ptr<XwaylandGhostOverlay>(new XwaylandGhostOverlay(std::move(window)));
}

XwaylandGhostOverlay::XwaylandGhostOverlay(std::unique_ptr<XwaylandWindow> window) : window_(std::move(window)) {}

XwaylandGhostOverlay::~XwaylandGhostOverlay() = default;

void XwaylandGhostOverlay::show(std::string_view text, const Rect& caret, const TextStyle& style) {
    if (text.empty()) {
        hide();
        return;
    }
    if (window_->broken()) return;
    // Errors of the unchecked requests are of no use here; they are dropped
    // so that nothing piles up (the window asks for no events).
    window_->takeEvents();
    const GhostLayout layout = ghostLayout(text, caret, style);
    const Rect& frame = layout.frame;
    if (window_->mapped() && lastText_ == std::string(text) && lastFrame_ == frame) return;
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
    window_->show(image, static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(frame.y)));
    lastText_ = std::string(text);
    lastFrame_ = frame;
}

bool XwaylandGhostOverlay::isVisible() const {
    if (!window_->mapped() || window_->broken()) return false;
    window_->takeEvents();
    return !window_->broken();
}

void XwaylandGhostOverlay::hide() {
    lastText_.reset();
    lastFrame_.reset();
    window_->hide();
}

}  // namespace murvel::OverlayUI
