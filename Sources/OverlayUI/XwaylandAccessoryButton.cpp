#include "OverlayUI/XwaylandAccessoryButton.hpp"

#include "OverlayUI/OverlayPlacement.hpp"
#include "OverlayUI/XwaylandWindow.hpp"

#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QSocketNotifier>

#include <cmath>

namespace murvel::OverlayUI {

namespace {

constexpr std::uint8_t leftButton = 1;

// As the X11 button looks: a round face in the field's base colour, ringed
// and lettered in the accent colour (a grey one would read as the ghost).
QImage paintButton(int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette palette = QGuiApplication::palette();
    p.setPen(QPen(palette.color(QPalette::Highlight), 1));
    p.setBrush(palette.color(QPalette::Base));
    p.drawEllipse(QRectF(0.5, 0.5, side - 1, side - 1));
    QFont font = QGuiApplication::font();
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(0, 0, side, side), Qt::AlignCenter, QStringLiteral("M"));
    return image;
}

}  // namespace

std::shared_ptr<XwaylandAccessoryButton> XwaylandAccessoryButton::connect() {
    std::unique_ptr<XwaylandWindow> window =
        XwaylandWindow::open(XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE);
    if (!window) return nullptr;
    return std::shared_ptr<XwaylandAccessoryButton>(new XwaylandAccessoryButton(std::move(window)));
}

XwaylandAccessoryButton::XwaylandAccessoryButton(std::unique_ptr<XwaylandWindow> window)
    : window_(std::move(window)),
      notifier_(
          std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(window_->connection()), QSocketNotifier::Read)),
      picture_(paintButton(static_cast<int>(side))) {
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { takeEvents(); });
    // The setup's round trips may have queued events already.
    takeEvents();
}

XwaylandAccessoryButton::~XwaylandAccessoryButton() = default;

void XwaylandAccessoryButton::show(const Rect& caret) {
    if (!std::isfinite(caret.x) || !std::isfinite(caret.y) || !std::isfinite(caret.height)) {
        hide();
        return;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || window_->broken()) {
        hide();
        return;
    }
    // The Xwayland root spans the screens as the compositor lays them out.
    const QRect g = screen->geometry(), a = screen->availableGeometry();
    const Point p = accessoryTopLeft(caret, {side, side}, gap,
                                     Rect{double(g.x()), double(g.y()), double(g.width()), double(g.height())},
                                     Rect{double(a.x()), double(a.y()), double(a.width()), double(a.height())});
    const Rect frame{std::round(p.x), std::round(p.y), side, side};
    if (lastFrame_ == frame && window_->mapped()) return;
    window_->show(picture_, static_cast<int>(frame.x), static_cast<int>(frame.y));
    lastFrame_ = frame;
    takeEvents();
}

void XwaylandAccessoryButton::hide() {
    lastFrame_.reset();
    pressed_ = false;
    window_->hide();
}

bool XwaylandAccessoryButton::isVisible() const {
    return window_->mapped() && !window_->broken();
}

void XwaylandAccessoryButton::takeEvents() {
    bool clicked = false;
    window_->takeEvents([&](const xcb_generic_event_t& e) {
        switch (e.response_type & 0x7f) {
            case XCB_BUTTON_PRESS: {
                const auto& press = reinterpret_cast<const xcb_button_press_event_t&>(e);
                if (press.detail == leftButton) pressed_ = true;
                break;
            }
            case XCB_BUTTON_RELEASE: {
                // The press grabbed the pointer for this window: a release
                // anywhere comes here, and only one over it is a click.
                const auto& release = reinterpret_cast<const xcb_button_release_event_t&>(e);
                if (release.detail != leftButton || !pressed_) break;
                pressed_ = false;
                clicked = clicked || (release.event_x >= 0 && release.event_y >= 0 && release.event_x < side &&
                                      release.event_y < side);
                break;
            }
            default:
                break;
        }
    });
    if (window_->broken()) {
        // The server is gone: nothing more to read, nothing shown.
        notifier_->setEnabled(false);
        hide();
        return;
    }
    // Last: the menu it opens may move or hide this button.
    if (clicked && onClick_) onClick_();
}

}  // namespace murvel::OverlayUI
