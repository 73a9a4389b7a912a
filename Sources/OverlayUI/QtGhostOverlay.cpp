/*
 * Turns a text, a caret rectangle and a field's style into a ghost drawn beside the caret. The
 * look is chosen first, then a QFont scaled to the caret, then the measured size and the frame on
 * the screen; ghostLayout gathers these without touching a window, and show() carries them to the
 * widget. ghostTextWidth takes the same font steps, so it agrees with the advance the layout
 * starts from. The overlay remembers its last text and frame to skip repeated calls, and forgets
 * both when its window is hidden or replaced.
 */
#include "OverlayUI/QtGhostOverlay.hpp"

#include "MurvelCore/OverlayGeometry.hpp"
#include "OverlayUI/GhostLayout.hpp"
#include "OverlayUI/OverlayPlacement.hpp"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace murvel::OverlayUI {

// pixelSize is filled in even when a point size is known; ghostFont picks between them. A missing,
// zero or negative field size leaves pointSize empty.
GhostLook ghostLook(const Rect& caret, const TextStyle& style, const RGBAColor& secondaryLabel) {
    GhostLook look{};
    look.family = style.fontName.value_or("");
    if (style.fontSize && *style.fontSize > 0) look.pointSize = *style.fontSize;
    look.pixelSize = OverlayGeometry::fallbackFontSize(caret.height);
    look.weight = style.fontWeight;
    look.italic = style.italic;
    const RGBAColor& base = style.color ? *style.color : secondaryLabel;
    look.red = base.red;
    look.green = base.green;
    look.blue = base.blue;
    // A field colour gets half its own alpha, capped at 1 first: 0.8 gives 0.4 and 1.5 gives 0.5.
    // The fallback colour's own alpha is not used.
    look.alpha = style.color ? std::min(style.color->alpha, 1.0) * 0.5 : 0.6;
    return look;
}

RGBAColor secondaryLabelColor() {
    if (!QGuiApplication::instance()) return RGBAColor{0, 0, 0, 0.5};
    // The theme's placeholder text is its secondary label: grey on a light
    // palette, light grey on a dark one. A theme that sets only the main roles
    // (a KDE colour scheme under Qt 6.4's widgets) leaves it black on a dark
    // field; then the field's own text colour, which the ghost fades anyway.
    const QPalette palette = QGuiApplication::palette();
    const QColor text = palette.color(QPalette::Active, QPalette::Text);
    const double base = palette.color(QPalette::Active, QPalette::Base).lightnessF();
    QColor color = palette.color(QPalette::Active, QPalette::PlaceholderText);
    // The placeholder must lie on the same side of the field's background as the text. With base
    // lightness 0.1, text 0.9 and placeholder 0, the product is -0.1 * 0.8 = -0.08, so the text
    // colour is taken; a placeholder as light as the base gives 0 and is replaced too.
    if (!color.isValid() || (color.lightnessF() - base) * (text.lightnessF() - base) <= 0) color = text;
    return RGBAColor{color.redF(), color.greenF(), color.blueF(), color.alphaF()};
}

namespace {

QFont ghostFont(const GhostLook& look) {
    QFont font = look.family.empty() ? QGuiApplication::font() : QFont(QString::fromStdString(look.family));
    if (look.pointSize) {
        font.setPointSizeF(*look.pointSize);
    } else {
        font.setPixelSize(std::max(1, static_cast<int>(std::lround(look.pixelSize))));
    }
    if (look.weight) font.setWeight(static_cast<QFont::Weight>(std::clamp(*look.weight, 100, 900)));
    if (look.italic) font.setItalic(true);
    return font;
}

// The size a field names is its text's at 100 %: a view zoomed in or out
// (a document's) draws it larger or smaller, and its caret is as tall as the
// line it draws. Within the usual spread of line height over font height
// the named size stands.
QFont fieldFont(const GhostLook& look, double caretHeight) {
    QFont font = ghostFont(look);
    // Without a point size the font already follows the caret through pixelSize, so there is
    // nothing to scale. The negated comparison also catches a NaN height.
    if (!look.pointSize || !(caretHeight > 4) || !std::isfinite(caretHeight)) return font;
    const double height = QFontMetricsF(font).height();
    if (!(height > 0)) return font;
    const double zoom = caretHeight / height;
    if (zoom >= 0.75 && zoom <= 1.4) return font;
    // With 12 points and a font height of 16 pixels, a 32-pixel caret gives zoom 2 and so 24
    // points; a 20-pixel caret gives 1.25 and has returned above. The clamp bounds the result for
    // extreme carets.
    font.setPointSizeF(std::clamp(*look.pointSize * zoom, 4.0, 200.0));
    return font;
}

QString qString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::vector<std::string> defaultFontFamilies() {
    std::vector<std::string> families;
    if (!QGuiApplication::instance()) return families;
    for (const QFont& font : {QGuiApplication::font(), QFontDatabase::systemFont(QFontDatabase::FixedFont)}) {
        std::string family = QFontInfo(font).family().toStdString();
        if (!family.empty() && std::find(families.begin(), families.end(), family) == families.end())
            families.push_back(std::move(family));
    }
    return families;
}

std::optional<double> textAdvance(const std::string& family, double points, std::string_view text) {
    if (!QGuiApplication::instance() || !(points > 0) || !std::isfinite(points)) return std::nullopt;
    GhostLook look{};
    look.family = family;
    look.pointSize = points;
    return QFontMetricsF(ghostFont(look)).horizontalAdvance(qString(text));
}

double ghostTextWidth(std::string_view text, const Rect& caret, const TextStyle& style) {
    if (!QGuiApplication::instance()) return 0;
    return QFontMetricsF(fieldFont(ghostLook(caret, style, {}), caret.height)).horizontalAdvance(qString(text));
}

namespace {

// Glyph pixels at least this opaque belong to a shaped window; the fainter
// edge pixels around them would show as a halo of the assumed background.
constexpr int shapeAlphaThreshold = 96;

// Opaque black is enough here, because only each pixel's alpha is read: it tells how much of the
// pixel a glyph covers. Font, rectangle and alignment must match paintEvent, or the mask would
// miss the painted letters.
QRegion glyphRegion(const QSize& size, const QString& text, const QFont& font) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(QRect(QPoint(0, 0), size), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
    QRegion region;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        int start = -1;
        // Each run of opaque pixels in a row becomes one rectangle: pixels 3 to 5 set start to 3
        // and close at x = 6 as QRect(3, y, 3, 1). The loop goes one step past the last pixel so
        // that a run touching the right edge is closed too.
        for (int x = 0; x <= image.width(); ++x) {
            const bool in = x < image.width() && qAlpha(row[x]) >= shapeAlphaThreshold;
            if (in && start < 0) start = x;
            if (!in && start >= 0) {
                region += QRect(start, y, x - start, 1);
                start = -1;
            }
        }
    }
    return region;
}

}  // namespace

class GhostWindow final : public QWidget {
public:
    // Bypassing the window manager makes the window override-redirect, so it is neither decorated
    // nor moved and the computed frame stands as given.
    explicit GhostWindow(bool translucent)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                               Qt::X11BypassWindowManagerHint),
          translucent_(translucent) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        if (translucent) {
            setAttribute(Qt::WA_TranslucentBackground);
            setAttribute(Qt::WA_NoSystemBackground);
        }
        setFocusPolicy(Qt::NoFocus);
    }

    bool translucent() const { return translucent_; }

    void configure(const QString& text, const QFont& font, const QColor& color, const QSize& size) {
        text_ = text;
        font_ = font;
        color_ = color;
        // The size is passed in because the widget still has its old geometry here; show() sets
        // the new one afterwards. A translucent window needs no mask.
        if (!translucent_) setMask(glyphRegion(size, text, font));
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        if (translucent_) {
            // Source mode replaces pixels instead of blending, so the transparent fill really
            // erases what was there before the text is drawn.
            p.setCompositionMode(QPainter::CompositionMode_Source);
            p.fillRect(rect(), Qt::transparent);
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        } else {
            // Only the glyphs show; their anti-aliased edges blend into the
            // field's usual base colour.
            p.fillRect(rect(), palette().color(QPalette::Base));
        }
        p.setFont(font_);
        p.setPen(color_);
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text_);
    }

private:
    bool translucent_;
    QString text_;
    QFont font_;
    QColor color_;
};

QtGhostOverlay::QtGhostOverlay() = default;
QtGhostOverlay::~QtGhostOverlay() = default;

bool QtGhostOverlay::available() {
    return QGuiApplication::instance() && QGuiApplication::platformName() == QLatin1String("xcb");
}

bool QtGhostOverlay::compositing() {
    if (!available()) return false;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return false;
    // A compositing manager owns the selection _NET_WM_CM_S<screen>.
    static const xcb_atom_t atom = [c] {
        // The suffix 0 names the first screen. This lambda runs once per process, so the atom is
        // kept, while its owner is asked for on each call because a compositor can start or stop
        // at any time.
        const char* name = "_NET_WM_CM_S0";
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, name), nullptr);
        xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }();
    if (atom == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom), nullptr);
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

GhostWindow& QtGhostOverlay::window(bool translucent) {
    // A window's visual is fixed when it is made: a compositor that came or
    // went needs a new one.
    if (!window_ || window_->translucent() != translucent) {
        window_ = std::make_unique<GhostWindow>(translucent);
        // What was remembered described the old window; the new one has drawn nothing, so show()
        // must not take it for up to date.
        lastText_.reset();
        lastFrame_.reset();
    }
    return *window_;
}

GhostLayout ghostLayout(std::string_view text, const Rect& caret, const TextStyle& style) {
    GhostLayout layout;
    layout.look = ghostLook(caret, style, secondaryLabelColor());
    layout.font = fieldFont(layout.look, caret.height);
    layout.text = qString(text);
    QFontMetricsF metrics(layout.font);
    // The width is rounded up with one column to spare: an advance of 40.2 gives 42. The height is
    // at least the caret's, and the text is centred in it when painted.
    Size size{std::ceil(metrics.horizontalAdvance(layout.text)) + 1,
              std::ceil(std::max(metrics.height(), caret.height))};

    // The caret's middle picks the screen, and a caret outside them all falls back to the primary
    // one. With no screen at all, screenRect stays empty and available unset.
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
    layout.frame = Rect{topLeft.x, topLeft.y, size.width, size.height};
    return layout;
}

void QtGhostOverlay::show(std::string_view text, const Rect& caret, const TextStyle& style) {
    if (text.empty()) {
        hide();
        return;
    }
    const GhostLayout layout = ghostLayout(text, caret, style);
    const GhostLook& look = layout.look;
    const bool translucent = compositing();
    GhostWindow& w = window(translucent);
    QColor color;
    if (translucent) {
        color = QColor::fromRgbF(float(look.red), float(look.green), float(look.blue), float(look.alpha));
    } else {
        // The faded colour over the base, opaque: a shaped window has no alpha.
        QColor base = w.palette().color(QPalette::Base);
        // c runs from 0 to 1 and b from 0 to 255. Black text at alpha 0.6 over a white base gives
        // 255 * 0 * 0.6 + 255 * 0.4 = 102.
        auto mix = [&](double c, int b) {
            return static_cast<int>(std::lround(255 * c * look.alpha + b * (1 - look.alpha)));
        };
        color = QColor(mix(look.red, base.red()), mix(look.green, base.green()), mix(look.blue, base.blue()));
    }
    const Rect& frame = layout.frame;
    // A repeated call ends here, before the mask is rebuilt or the window is repainted and raised.
    if (lastText_ == std::string(text) && lastFrame_ == frame && w.isVisible()) return;
    const QSize pixels(static_cast<int>(frame.width), static_cast<int>(frame.height));
    w.configure(layout.text, layout.font, color, pixels);
    w.setGeometry(static_cast<int>(frame.x), static_cast<int>(frame.y), pixels.width(), pixels.height());
    if (!w.isVisible()) w.show();
    // Also done for a window already on show, since others may have been stacked above it
    // meanwhile.
    w.raise();
    lastText_ = std::string(text);
    lastFrame_ = frame;
}

void QtGhostOverlay::hide() {
    // The window is kept for the next show(), which draws afresh because the text and frame are
    // forgotten.
    if (window_ && window_->isVisible()) window_->hide();
    lastText_.reset();
    lastFrame_.reset();
}

bool QtGhostOverlay::isVisible() const {
    return window_ && window_->isVisible();
}

}  // namespace murvel::OverlayUI
