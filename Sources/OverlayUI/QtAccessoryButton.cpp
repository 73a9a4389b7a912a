/*
 * Shows a small button beside the text caret without taking the keyboard focus. Each show() finds
 * the caret's screen, lets the placement rules choose the corner, and moves the button only when
 * the resulting frame is new; hide() forgets that frame. Needs a running QApplication, as the
 * button is a widget.
 */
#include "OverlayUI/QtAccessoryButton.hpp"

#include "OverlayUI/OverlayPlacement.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QToolButton>

#include <cmath>

namespace murvel::OverlayUI {

QtAccessoryButton::QtAccessoryButton() : button_(std::make_unique<QToolButton>()) {
    // The bypass hint keeps the window manager from decorating or placing the window, so the
    // position set in show() holds. The focus hints here and below leave typing where it was.
    button_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                            Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint);
    button_->setAttribute(Qt::WA_ShowWithoutActivating);
    button_->setFocusPolicy(Qt::NoFocus);
    button_->setText(QStringLiteral("M"));
    button_->setToolTip(QStringLiteral("Murvel"));
    button_->setAccessibleName(QStringLiteral("Murvel"));
    button_->setAutoRaise(true);
    // In the accent colour: it sits beside the text, and a grey one would
    // read as part of the ghost.
    button_->setStyleSheet(
        QStringLiteral("QToolButton { border-radius: 11px; border: 1px solid palette(highlight); "
                       "background: palette(base); color: palette(highlight); font-weight: bold; }"));
    // The lambda holds this, so the object must stay at its address while the button lives. The
    // handler is looked up at each click and may be empty.
    QObject::connect(button_.get(), &QToolButton::clicked, [this] {
        if (onClick_) onClick_();
    });
}

QtAccessoryButton::~QtAccessoryButton() = default;

void QtAccessoryButton::show(const Rect& caret) {
    // Converting NaN or an infinite value to int is undefined, so a caret with such a position
    // hides the button.
    if (!std::isfinite(caret.x) || !std::isfinite(caret.y) || !std::isfinite(caret.height)) {
        hide();
        return;
    }
    QScreen* screen = QGuiApplication::screenAt(QPoint(static_cast<int>(caret.midX()), static_cast<int>(caret.midY())));
    // A caret outside every screen falls back to the primary one; with no screen at all there is
    // nowhere to place the button.
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) {
        hide();
        return;
    }
    QRect g = screen->geometry(), a = screen->availableGeometry();
    Point p = accessoryTopLeft(caret, {side, side}, gap,
                               Rect{double(g.x()), double(g.y()), double(g.width()), double(g.height())},
                               Rect{double(a.x()), double(a.y()), double(a.width()), double(a.height())});
    Rect frame{p.x, p.y, side, side};
    // Repeated calls for an unmoved caret end here. Visibility is checked too, so that a button
    // hidden by other means is shown again.
    if (lastFrame_ == frame && button_->isVisible()) return;
    // The casts cut off fractions, 100.7 becoming 100, while lastFrame_ keeps the exact values for
    // the next comparison.
    button_->setGeometry(static_cast<int>(p.x), static_cast<int>(p.y), static_cast<int>(side), static_cast<int>(side));
    if (!button_->isVisible()) button_->show();
    lastFrame_ = frame;
}

void QtAccessoryButton::hide() {
    if (button_->isVisible()) button_->hide();
    lastFrame_.reset();
}

bool QtAccessoryButton::isVisible() const {
    return button_->isVisible();
}

}  // namespace murvel::OverlayUI
