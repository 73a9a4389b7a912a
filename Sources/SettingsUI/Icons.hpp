#pragma once

// The window's symbols: the desktop's icon theme when it has the icon,
// else a small glyph of our own drawn from SVG.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace murvel::Icons {

// Symbols the windows use, by their role.
enum class Symbol {
    shield,
    gear,
    layers,
    wand,
    command,
    sliders,
    chart,
    info,  // the eight panes
    textCursor,
    checkCircle,
    star,
    chevrons,
    reload,
    download,
    warning,
    pencil,
    app,
};

// A transparent square picture to draw a symbol into, at the screen's pixel ratio.
QPixmap canvas(int size, qreal devicePixelRatio);
// The glyph in one colour at a size (device-independent pixels).
QPixmap glyph(Symbol symbol, const QColor& color, int size, qreal devicePixelRatio = 1.0);
// The themed icon of a name, else our glyph in the given colour.
QIcon themed(const char* themeName, Symbol fallback, const QColor& color);
// An application's icon from its desktop entry: a theme name or an absolute path.
QIcon application(const QString& iconName);
// Murvel's own icon (data/icons, built in as a resource), at the sizes trays,
// window lists and docks ask for; `paused` is the grey one for suggestions
// paused or off.
QIcon murvel(bool paused = false);
// The icon's SVG text, for writing into the user's icon theme.
QByteArray murvelSvg(bool paused = false);
// The pane's tile: a white glyph on a rounded square of the pane colour.
QPixmap paneTile(int paneIndex, int size, qreal devicePixelRatio = 1.0);

}  // namespace murvel::Icons
