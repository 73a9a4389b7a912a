/*
 * Turns SVG text, theme icons and image files into the pixmaps and icons the settings windows
 * show. Outlines are kept as SVG fragments on a 24 by 24 grid; glyph() wraps one, puts the colour
 * in and renders it on a transparent canvas(). themed() and application() try what the desktop
 * offers first and fall back to such a glyph, while paneTile() lays a white mark on a coloured
 * rounded square. Murvel's own icon comes from a compiled-in resource that has to be registered
 * before its first read, which murvelSvg() sees to.
 */
#include "SettingsUI/Icons.hpp"

#include "SettingsUI/SettingsPane.hpp"

#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

// A resource of a static library is registered only when asked for by name.
static void registerMurvelIcons() {
    // Q_INIT_RESOURCE does not work inside a namespace, so this function stays at global scope,
    // ahead of murvel::Icons.
    Q_INIT_RESOURCE(murvel_icons);
}

namespace murvel::Icons {

namespace {

// 24 × 24 outlines; "C" is replaced by the colour.
const char* svgBody(Symbol symbol) {
    // No default case, so a compiler can warn when a new Symbol has no outline here.
    switch (symbol) {
        case Symbol::shield:
            // The tick is black at 35 % opacity rather than "C", so it shows as a darker shade of
            // whatever colour fills the shield.
            return R"svg(<path d="M12 2 L20 5 V11 C20 16 16.5 20 12 22 C7.5 20 4 16 4 11 V5 Z" fill="C"/>
                <path d="M8 12 L11 15 L16.5 9" fill="none" stroke="#000" stroke-opacity="0.35" stroke-width="2.4"
                 stroke-linecap="round" stroke-linejoin="round"/>)svg";
        case Symbol::gear:
            // Four teeth stand upright and the same four are repeated, turned 45 degrees about the
            // centre (12, 12), which makes eight.
            return R"svg(<g fill="C"><circle cx="12" cy="12" r="7"/>
                <rect x="10.5" y="1.5" width="3" height="5" rx="1"/><rect x="10.5" y="17.5" width="3" height="5" rx="1"/>
                <rect x="1.5" y="10.5" width="5" height="3" rx="1"/><rect x="17.5" y="10.5" width="5" height="3" rx="1"/>
                <rect x="10.5" y="1.5" width="3" height="5" rx="1" transform="rotate(45 12 12)"/>
                <rect x="10.5" y="17.5" width="3" height="5" rx="1" transform="rotate(45 12 12)"/>
                <rect x="1.5" y="10.5" width="5" height="3" rx="1" transform="rotate(45 12 12)"/>
                <rect x="17.5" y="10.5" width="5" height="3" rx="1" transform="rotate(45 12 12)"/></g>
                <circle cx="12" cy="12" r="2.8" fill="#000" fill-opacity="0.35"/>)svg";
        case Symbol::layers:
            return R"svg(<path d="M12 3 L21 8 L12 13 L3 8 Z" fill="C"/>
                <path d="M4 12 L12 16.5 L20 12" fill="none" stroke="C" stroke-width="2" stroke-linejoin="round"/>
                <path d="M4 16 L12 20.5 L20 16" fill="none" stroke="C" stroke-width="2" stroke-linejoin="round"/>)svg";
        case Symbol::wand:
            return R"svg(<path d="M4 20 L15 9" stroke="C" stroke-width="3" stroke-linecap="round"/>
                <path d="M17 2 L18 5 L21 6 L18 7 L17 10 L16 7 L13 6 L16 5 Z" fill="C"/>
                <circle cx="8" cy="5" r="1.3" fill="C"/><circle cx="20" cy="14" r="1.3" fill="C"/>)svg";
        case Symbol::command:
            return R"svg(<path d="M9 9 V6.5 A2.5 2.5 0 1 0 6.5 9 H17.5 A2.5 2.5 0 1 0 15 6.5 V17.5 A2.5 2.5 0 1 0 17.5 15
                H6.5 A2.5 2.5 0 1 0 9 17.5 Z" fill="none" stroke="C" stroke-width="2"/>)svg";
        case Symbol::sliders:
            return R"svg(<g stroke="C" stroke-width="2" stroke-linecap="round"><path d="M4 6 H20 M4 12 H20 M4 18 H20"/></g>
                <g fill="C"><circle cx="15" cy="6" r="2.6"/><circle cx="8" cy="12" r="2.6"/><circle cx="13" cy="18" r="2.6"/></g>)svg";
        case Symbol::chart:
            return R"svg(<g fill="C"><rect x="3" y="13" width="4.5" height="8" rx="1"/><rect x="9.75" y="8" width="4.5" height="13" rx="1"/>
                <rect x="16.5" y="3" width="4.5" height="18" rx="1"/></g>)svg";
        case Symbol::info:
            return R"svg(<g fill="C"><circle cx="12" cy="5" r="2.2"/><rect x="10.2" y="9" width="3.6" height="12" rx="1.2"/></g>)svg";
        case Symbol::textCursor:
            return R"svg(<path d="M8 3 H10.5 C11.3 3 12 3.7 12 4.5 V19.5 C12 20.3 11.3 21 10.5 21 H8 M16 3 H13.5 C12.7 3 12 3.7 12 4.5
                M12 19.5 C12 20.3 12.7 21 13.5 21 H16 M9.5 12 H14.5" fill="none" stroke="C" stroke-width="2"
                stroke-linecap="round"/>)svg";
        case Symbol::checkCircle:
            return R"svg(<circle cx="12" cy="12" r="10" fill="C"/><path d="M7.5 12.5 L10.5 15.5 L16.5 9" fill="none"
                stroke="#fff" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>)svg";
        case Symbol::star:
            return R"svg(<path d="M12 2.5 L14.9 8.6 L21.5 9.3 L16.5 13.8 L17.9 20.4 L12 17 L6.1 20.4 L7.5 13.8 L2.5 9.3 L9.1 8.6 Z"
                fill="C"/>)svg";
        case Symbol::chevrons:
            return R"svg(<path d="M7 9 L12 4 L17 9 M7 15 L12 20 L17 15" fill="none" stroke="C" stroke-width="2.6"
                stroke-linecap="round" stroke-linejoin="round"/>)svg";
        case Symbol::reload:
            return R"svg(<circle cx="12" cy="12" r="10" fill="none" stroke="C" stroke-width="1.6"/>
                <path d="M16.5 10 A5 5 0 1 0 16 15" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round"/>
                <path d="M17.5 6.5 V10.5 H13.5" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round"
                stroke-linejoin="round"/>)svg";
        case Symbol::download:
            return R"svg(<circle cx="12" cy="12" r="10" fill="C"/><path d="M12 6.5 V16 M8 12.5 L12 16.5 L16 12.5" fill="none"
                stroke="#fff" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>)svg";
        case Symbol::warning:
            return R"svg(<path d="M12 2.5 L22.5 20.5 H1.5 Z" fill="C" stroke="C" stroke-width="1.5" stroke-linejoin="round"/>
                <path d="M12 9 V14" stroke="#fff" stroke-width="2.2" stroke-linecap="round"/>
                <circle cx="12" cy="17.3" r="1.3" fill="#fff"/>)svg";
        case Symbol::pencil:
            return R"svg(<rect x="3" y="5" width="14" height="16" rx="2.5" fill="none" stroke="C" stroke-width="1.8"/>
                <path d="M10 14 L20 4 L21.5 5.5 L11.5 15.5 L9.5 16 Z" fill="C"/>)svg";
        case Symbol::app:
            return R"svg(<rect x="3" y="3" width="18" height="18" rx="4.5" fill="C"/>
                <rect x="7" y="7" width="10" height="10" rx="2" fill="#fff" fill-opacity="0.55"/>)svg";
    }
    // Each enumerator returns above, so only a value cast from outside the enum gets here.
    return "";
}

// Indexed by pane number in paneTile(), so it must keep the order and the length of
// SettingsPanes::all.
constexpr Symbol kPaneSymbols[] = {Symbol::shield,  Symbol::gear,    Symbol::layers, Symbol::wand,
                                   Symbol::command, Symbol::sliders, Symbol::chart,  Symbol::info};

}  // namespace

QPixmap canvas(int size, qreal dpr) {
    // Size is in device-independent pixels: 24 at a ratio of 2 allocates 48 × 48 real pixels, yet
    // painters on it still work in 0 to 24, because the ratio is set on the pixmap.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap's content is undefined until filled; the transparent fill also gives it an
    // alpha channel.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// The 24-unit viewBox is stretched to the full size × size square, so strokes thicken in
// proportion: a width of 2 becomes 4 at size 48.
QPixmap glyph(Symbol symbol, const QColor& color, int size, qreal dpr) {
    QString svg = QStringLiteral("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'>") +
                  QString::fromUtf8(svgBody(symbol)) + QStringLiteral("</svg>");
    // Matching the quotes as well leaves the curve command C inside path data alone. HexRgb drops
    // the alpha, so white becomes "#ffffff" whatever its transparency.
    svg.replace(QStringLiteral("\"C\""), QStringLiteral("\"") + color.name(QColor::HexRgb) + QStringLiteral("\""));
    QSvgRenderer renderer(svg.toUtf8());
    QPixmap pixmap = canvas(size, dpr);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Brings back the alpha that the hex colour lost. It applies to the whole drawing, so the
    // fixed black and white details fade along with the coloured parts.
    painter.setOpacity(color.alphaF());
    renderer.render(&painter, QRectF(0, 0, size, size));
    return pixmap;
}

QIcon themed(const char* themeName, Symbol fallback, const QColor& color) {
    // A null name skips the theme and goes straight to the glyph.
    if (themeName != nullptr && QIcon::hasThemeIcon(QString::fromLatin1(themeName))) {
        return QIcon::fromTheme(QString::fromLatin1(themeName));
    }
    QIcon icon;
    // Rendered separately at each size, at a ratio of 1, so that the icon can pick a close match
    // instead of scaling one picture.
    for (int size : {16, 24, 32, 48}) icon.addPixmap(glyph(fallback, color, size));
    return icon;
}

// A leading slash decides the route: a path is only tried as a file and anything else only as a
// theme name. An empty name, an unreadable file or an unknown theme name ends at the generic icon
// below.
QIcon application(const QString& iconName) {
    if (!iconName.isEmpty()) {
        if (iconName.startsWith(QLatin1Char('/'))) {
            if (QFileInfo(iconName).isReadable()) return QIcon(iconName);
        } else if (QIcon::hasThemeIcon(iconName)) {
            return QIcon::fromTheme(iconName);
        }
    }
    // The generic program icon may be missing from the theme as well, in which case themed() draws
    // the grey app glyph.
    return themed("application-x-executable", Symbol::app, QColor(0x8e, 0x8e, 0x93));
}

QByteArray murvelSvg(bool paused) {
    // The initialiser of a function-local static runs once, on the first call, so the resource is
    // registered before the file below is opened. The comma expression only gives the void call a
    // value to store.
    static const bool registered = (registerMurvelIcons(), true);
    (void)registered;
    QFile file(paused ? QStringLiteral(":/icons/murvel-paused.svg") : QStringLiteral(":/icons/murvel.svg"));
    // Empty bytes stand for a failed read: murvel() then returns a null icon, and the login item
    // writes no icon file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QIcon murvel(bool paused) {
    // Drawn here rather than left to an SVG icon plug-in, which a minimal Qt
    // installation may lack.
    QSvgRenderer renderer(murvelSvg(paused));
    QIcon icon;
    // An SVG that could not be read or parsed gives a null icon, not a set of blank pictures.
    if (!renderer.isValid()) return icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap = canvas(size, 1.0);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, size, size));
        // Painting has to finish before the icon takes its copy, as a pixmap should not be copied
        // while a painter is active on it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The proportions come from a 22-unit tile with a corner radius of 5 and a 13-unit mark; a size of
// 44 gives 10 and 26.
QPixmap paneTile(int paneIndex, int size, qreal dpr) {
    const SettingsPane pane = SettingsPanes::all.at(static_cast<std::size_t>(paneIndex));
    const RGBColor rgb = SettingsPanes::iconColor(pane);
    QPixmap pixmap = canvas(size, dpr);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath square;
    square.addRoundedRect(QRectF(0, 0, size, size), size * 5.0 / 22.0, size * 5.0 / 22.0);
    painter.fillPath(square, QColor::fromRgbF(static_cast<float>(rgb.red), static_cast<float>(rgb.green),
                                              static_cast<float>(rgb.blue)));
    // The tile always carries a white silhouette, so a themed icon is whitened too.
    const int inner = size * 13 / 22;
    QPixmap mark;
    // fromLatin1 reads up to a zero byte, so the names themeIcon() returns must be
    // zero-terminated.
    const QString theme = QString::fromLatin1(SettingsPanes::themeIcon(pane).data());
    if (QIcon::hasThemeIcon(theme + QStringLiteral("-symbolic"))) {
        mark = QIcon::fromTheme(theme + QStringLiteral("-symbolic")).pixmap(QSize(inner, inner), dpr);
        QPainter whiten(&mark);
        // SourceIn keeps the alpha of what is already there and takes the colour from the fill, so
        // the icon's shape stays and turns white.
        whiten.setCompositionMode(QPainter::CompositionMode_SourceIn);
        whiten.fillRect(mark.rect(), Qt::white);
    } else {
        mark = glyph(kPaneSymbols[paneIndex], Qt::white, inner, dpr);
    }
    // Centres the mark, in fractions where needed: at size 22 the mark is 13 and starts at 4.5,
    // which integer division would shift to 4.
    painter.drawPixmap(QPointF((size - inner) / 2.0, (size - inner) / 2.0), mark);
    return pixmap;
}

}  // namespace murvel::Icons
