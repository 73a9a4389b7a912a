/*
 * A text panel over the desktop that shows the last prediction record, session statistics and
 * resource sample together. Each update stores its own part and renders all three again, so parts
 * that have not arrived yet stay empty optionals. Rendering also resizes and places the panel, and
 * shows it when it is hidden, so an update after hidePanel() brings it back.
 */
#include "MurvelApp/Shell/DebugHUD.hpp"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "MurvelApp/Shell/ShellTexts.hpp"

namespace murvel {

DebugHUD::DebugHUD()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle("Murvel debug");
    label_ = new QLabel(QString::fromUtf8(ShellTexts::kDebugWaiting), this);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(11);
    label_->setFont(font);
    label_->setStyleSheet("color: white; background: transparent;");
    // One value per line, never broken: the panel grows to its longest line instead.
    label_->setWordWrap(false);
    // With the 12 pixel margins on both sides this gives 336 + 24 = 360, the least width
    // reposition() uses.
    label_->setMinimumWidth(336);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->addWidget(label_);
}

// The translucent window has no background of its own, so the dark rounded box behind the label is
// drawn here. Its alpha is 0.78 * 255 = 198.9, rounded to 199.
void DebugHUD::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, static_cast<int>(std::lround(0.78 * 255))));
    painter.drawRoundedRect(rect(), 10, 10);
}

void DebugHUD::showPanel() {
    render();
    show();
    raise();
}

void DebugHUD::hidePanel() {
    hide();
}

// Builds the text anew from a filtered record; lastInfo_ and the label on screen keep the full
// one.
std::string DebugHUD::textWithoutUserText() const {
    return ShellTexts::debugPanelText(ShellTexts::withoutUserText(lastInfo_), lastStats_, lastResources_);
}

QString DebugHUD::text() const {
    return label_->text();
}

void DebugHUD::update(const DebugInfo& info) {
    lastInfo_ = info;
    render();
}

void DebugHUD::updateStats(const SessionStats& stats) {
    lastStats_ = stats;
    render();
}

void DebugHUD::updateResources(const ResourceSample& sample) {
    lastResources_ = sample;
    render();
}

void DebugHUD::render() {
    label_->setText(QString::fromStdString(ShellTexts::debugPanelText(lastInfo_, lastStats_, lastResources_)));
    reposition();
    if (!isVisible()) {
        show();
        raise();
    }
}

// Sizes the panel from its text and puts it 16 pixels from the top and right edges. A text of 500
// by 150 gives 524 by 170, the extra being the layout's margins. On an area from 0 to 1919,
// QRect::right() is 1919, hence the + 1, and the left edge lands at 1920 - 16 - 524 = 1380.
void DebugHUD::reposition() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    label_->adjustSize();
    const QSize text = label_->sizeHint();
    resize(std::max(360, text.width() + 24), std::max(text.height() + 20, 40));
    const QRect area = screen->availableGeometry();
    // Top right; a panel wider than the screen keeps its start in sight.
    move(std::max(area.left(), area.right() + 1 - 16 - width()), area.top() + 16);
}

}  // namespace murvel
