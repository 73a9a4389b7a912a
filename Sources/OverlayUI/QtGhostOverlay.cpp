#include "OverlayUI/QtGhostOverlay.hpp"

#include "MurvelCore/OverlayGeometry.hpp"
#include "OverlayUI/OverlayPlacement.hpp"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace murvel::OverlayUI {

GhostLook ghostLook(const Rect& caret, const TextStyle& style) {
    GhostLook look{};
    look.family = style.fontName.value_or("");
    look.pixelSize =
        style.fontSize && *style.fontSize > 0 ? *style.fontSize : OverlayGeometry::fallbackFontSize(caret.height);
    if (style.color) {
        look.red = style.color->red;
        look.green = style.color->green;
        look.blue = style.color->blue;
        look.alpha = std::min(style.color->alpha, 1.0) * 0.5;
    } else {
        // A secondary-label grey.
        look.red = look.green = look.blue = 0;
        look.alpha = 0.5;
    }
    return look;
}

class GhostWindow final : public QWidget {
public:
    GhostWindow()
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                               Qt::X11BypassWindowManagerHint) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }

    void configure(const QString& text, const QFont& font, const QColor& color) {
        text_ = text;
        font_ = font;
        color_ = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Without a compositor a window cannot be see-through; the field's base
        // colour behind the ghost matches the empty space right of the caret.
        p.fillRect(rect(), palette().color(QPalette::Base));
        p.setFont(font_);
        p.setPen(color_);
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text_);
    }

private:
    QString text_;
    QFont font_;
    QColor color_;
};

QtGhostOverlay::QtGhostOverlay() : window_(std::make_unique<GhostWindow>()) {}
QtGhostOverlay::~QtGhostOverlay() = default;

bool QtGhostOverlay::available() {
    return QGuiApplication::instance() && QGuiApplication::platformName() == QLatin1String("xcb");
}

void QtGhostOverlay::show(std::string_view text, const Rect& caret, const TextStyle& style) {
    if (text.empty()) {
        hide();
        return;
    }
    GhostLook look = ghostLook(caret, style);
    QFont font = look.family.empty() ? QGuiApplication::font() : QFont(QString::fromStdString(look.family));
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(look.pixelSize))));
    QColor base = window_->palette().color(QPalette::Base);
    // Faded colour over the base, so that no compositor is needed.
    auto mix = [&](double c, int b) {
        return static_cast<int>(std::lround(255 * c * look.alpha + b * (1 - look.alpha)));
    };
    QColor color(mix(look.red, base.red()), mix(look.green, base.green()), mix(look.blue, base.blue()));
    QString qtext = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QFontMetricsF metrics(font);
    Size size{std::ceil(metrics.horizontalAdvance(qtext)) + 1, std::ceil(std::max(metrics.height(), caret.height))};

    QScreen* screen = QGuiApplication::screenAt(QPoint(static_cast<int>(caret.midX()), static_cast<int>(caret.midY())));
    if (!screen) screen = QGuiApplication::primaryScreen();
    Rect screenRect{0, 0, 0, 0};
    std::optional<Rect> available;
    if (screen) {
        QRect g = screen->geometry(), a = screen->availableGeometry();
        screenRect = Rect{double(g.x()), double(g.y()), double(g.width()), double(g.height())};
        available = Rect{double(a.x()), double(a.y()), double(a.width()), double(a.height())};
    }
    // One pixel right of the caret line, so that the caret stays visible.
    Rect anchor = caret;
    anchor.x += 1;
    Point topLeft = ghostTopLeft(anchor, size, screenRect, available);
    Rect frame{topLeft.x, topLeft.y, size.width, size.height};
    if (lastText_ == std::string(text) && lastFrame_ == frame && window_->isVisible()) return;
    window_->configure(qtext, font, color);
    window_->setGeometry(static_cast<int>(frame.x), static_cast<int>(frame.y), static_cast<int>(frame.width),
                         static_cast<int>(frame.height));
    if (!window_->isVisible()) window_->show();
    window_->raise();
    lastText_ = std::string(text);
    lastFrame_ = frame;
}

void QtGhostOverlay::hide() {
    if (window_->isVisible()) window_->hide();
    lastText_.reset();
    lastFrame_.reset();
}

bool QtGhostOverlay::isVisible() const {
    return window_->isVisible();
}

}  // namespace murvel::OverlayUI
