/*
 * Supplies the widgets that settings panes are assembled from, and paints the cards, switches,
 * menu buttons and filled buttons by hand. Painted parts take their colours from the palette at
 * paint time, while greyed labels get a ToneKeeper that reapplies their colour when the palette or
 * parent changes. A pane fills a SettingsGroup with rows, hands over callbacks for user actions,
 * and later pushes state back through setSwitch(), setSubtitle() and setFooter() without setting
 * those callbacks off. Ownership follows Qt's parent tree, so a widget made here without a parent
 * gets one when it is added to a layout.
 */
#include "SettingsUI/FormControls.hpp"

#include "SettingsUI/Icons.hpp"

#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionToolButton>

#include <algorithm>

namespace murvel::Form {

QFont font(int pixelSize, QFont::Weight weight, bool monospace) {
    QFont f = monospace ? QFont(QStringLiteral("DejaVu Sans Mono")) : QFont();
    // The hint lets Qt choose another fixed-width family when the named one is not installed.
    if (monospace) f.setStyleHint(QFont::Monospace);
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

QColor successColor(const QWidget* widget) {
    return isDark(widget) ? QColor(0x30, 0xd1, 0x58) : QColor(0x34, 0xc7, 0x59);
}

// Judges by the window background itself, not by a theme name: a background of #202020 has a
// lightness of about 0.13 and counts as dark, while exactly 0.5 counts as light.
bool isDark(const QWidget* widget) {
    return widget->palette().color(QPalette::Window).lightnessF() < 0.5;
}

QColor secondaryColor(const QWidget* widget) {
    QColor c = widget->palette().color(QPalette::WindowText);
    // Thins the text colour instead of mixing a grey, so the result blends with whatever lies
    // behind it.
    c.setAlphaF(isDark(widget) ? 0.6f : 0.62f);
    return c;
}

QColor tertiaryColor(const QWidget* widget) {
    QColor c = widget->palette().color(QPalette::WindowText);
    c.setAlphaF(0.45f);
    return c;
}

QColor rowFill(const QWidget* widget) {
    return isDark(widget) ? QColor::fromRgbF(1, 1, 1, 0.06f) : QColor::fromRgbF(0, 0, 0, 0.045f);
}

namespace {

// Holds one palette role of a widget at its parent's colour with a fixed opacity. Once a role is
// set explicitly it no longer follows the parent by inheritance, so the colour has to be copied
// again after each change. The keeper is a child of the widget it watches and is deleted with it.
class ToneKeeper final : public QObject {
public:
    ToneKeeper(QWidget* widget, float alpha, QPalette::ColorRole role)
        : QObject(widget), widget_(widget), alpha_(alpha), role_(role) {
        widget->installEventFilter(this);
        // Often runs before the widget has a parent; the application's palette serves until
        // ParentChange brings the real one.
        apply();
    }

    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::PaletteChange:
            case QEvent::ApplicationPaletteChange:
            case QEvent::ParentChange:
                apply();
                break;
            default:
                break;
        }
        // Only observes: the widget must still receive the event to handle the change itself.
        return false;
    }

private:
    void apply() {
        const QWidget* parent = widget_->parentWidget();
        QColor tone = (parent ? parent->palette() : QApplication::palette(widget_)).color(role_);
        // Replaces the parent's opacity rather than multiplying it, so a toned label inside a
        // toned parent does not fade twice.
        tone.setAlphaF(alpha_);
        // Equal colours end the round trip through the palette-change event that setPalette sends.
        if (widget_->palette().color(role_) == tone) return;
        QPalette p = widget_->palette();
        p.setColor(role_, tone);
        widget_->setPalette(p);
    }

    QWidget* widget_;
    float alpha_;
    QPalette::ColorRole role_;
};

}  // namespace

// Call it once per widget and role: two keepers with different opacities would keep overwriting
// each other's colour. The pointer needs no storing, because the widget owns the keeper.
void keepTone(QWidget* widget, float alpha, QPalette::ColorRole role) {
    new ToneKeeper(widget, alpha, role);
}

QColor destructiveColor(const QWidget* widget) {
    return isDark(widget) ? QColor(0xff, 0x69, 0x61) : QColor(0xd7, 0x2c, 0x2c);
}

QLabel* label(const QString& text, int pixelSize, bool secondary, bool wrap, QFont::Weight weight) {
    auto* l = new QLabel(text);
    l->setFont(font(pixelSize, weight));
    l->setWordWrap(wrap);
    // Texts are shown literally; with automatic detection a "<b>" in one could be taken for
    // markup.
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (wrap) {
        // Keep the height-for-width flag: without it the layout sizes the label for a guessed width and leaves
        // empty lines below the text.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        policy.setHeightForWidth(true);
        l->setSizePolicy(policy);
    }
    if (secondary) keepTone(l, 0.62f);
    return l;
}

namespace {

// The rounded card behind a group's rows. Its fill is translucent, so the window's own background
// shows through and sets the final shade.
class Box final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(path, rowFill(this));
    }
};

}  // namespace

SettingsGroup::SettingsGroup(const std::optional<QString>& title, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    // Without a title no label is made at all, so the column has neither an empty line nor the 7
    // pixels of spacing above the card.
    if (title) {
        QLabel* heading = label(title->toUpper(), 11, true, false, QFont::Medium);
        heading->setContentsMargins(12, 0, 0, 0);
        heading->setObjectName(QStringLiteral("groupTitle"));
        column->addWidget(heading);
    }
    box_ = new Box;
    rows_ = new QVBoxLayout(box_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    column->addWidget(box_);
}

// The layout belongs to box_, so the row becomes a child of the card and is owned by it from here
// on.
void SettingsGroup::addRow(QWidget* row) {
    rows_->addWidget(row);
}

void SettingsGroup::clearRows() {
    // takeAt() returns null once the layout is empty, which ends the loop. It hands over the
    // layout item but not the widget inside, so the two are disposed of separately.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // A row may be rebuilt from inside its own switch's signal: delete it later, but out of sight now.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
}

SettingsRow::SettingsRow(const QString& title, const std::optional<QString>& subtitle, bool showsSeparator,
                         QWidget* accessory, QWidget* footer, QWidget* parent)
    : QWidget(parent), accessory_(accessory), separator_(showsSeparator) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(14, 10, 14, 10);
    line->setSpacing(16);
    text_ = new QVBoxLayout;
    text_->setSpacing(3);
    title_ = label(title, 13);
    // The label exists even without a subtitle, so setSubtitle() can show one later. Visibility
    // depends on whether the optional is set: an empty string still counts as a subtitle.
    subtitle_ = label(subtitle.value_or(QString()), 11, true, true);
    subtitle_->setVisible(subtitle.has_value());
    // Spare height goes around the text, never between its lines.
    text_->addStretch(1);
    text_->addWidget(title_);
    text_->addWidget(subtitle_);
    text_->addStretch(1);
    // The stretch factor gives the text all spare width, so the accessory stays at its own size on
    // the right.
    line->addLayout(text_, 1);
    if (accessory_) {
        line->addWidget(accessory_, 0, Qt::AlignVCenter | Qt::AlignRight);
    }
    // Has to come after both stretches are in place, because setFooter() finds its position by
    // counting back from the last item.
    setFooter(footer);
}

void SettingsRow::setSubtitle(const std::optional<QString>& subtitle) {
    subtitle_->setText(subtitle.value_or(QString()));
    subtitle_->setVisible(subtitle.has_value());
}

void SettingsRow::setShowsSeparator(bool shows) {
    // The line is painted inside the row's margin and takes up no layout space, so a repaint is
    // enough.
    if (shows == separator_) return;
    separator_ = shows;
    update();
}

// Takes over the new footer and discards the old one. Pass a different widget from the current
// footer, since that one is scheduled for deletion first.
void SettingsRow::setFooter(QWidget* footer) {
    if (footer_) {
        text_->removeWidget(footer_);
        // removeWidget() only takes the footer out of the layout; it would remain a visible child
        // of the row. Deletion is deferred in case the call comes from one of the footer's own
        // signals.
        footer_->deleteLater();
    }
    footer_ = footer;
    // Goes in front of the closing stretch: the layout then holds stretch, title, subtitle and
    // stretch, so the index is 3, directly below the subtitle.
    if (footer_) text_->insertWidget(text_->count() - 1, footer_);
}

void SettingsRow::paintEvent(QPaintEvent*) {
    // The line fills the row's last pixel line: a row 400 wide gets one from 14 to 386. Below a
    // width of 28 the length is clamped to zero instead of turning negative.
    if (!separator_) return;
    QPainter painter(this);
    QColor c = palette().color(QPalette::WindowText);
    c.setAlphaF(0.12f);
    // Inset on both sides, as the row's text is: it never reaches the card's rounded edge.
    painter.fillRect(QRectF(14, height() - 1, std::max(0, width() - 28), 1), c);
}

SwitchButton::SwitchButton(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Reachable with the Tab key, but a click does not move the keyboard focus to it.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SwitchButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps smoothed edges inside the widget. At 32 by 18 the track is 31 by
    // 17 and the knob 14 across; its left edge sits at 2 when off and at 16 when on, leaving a gap
    // of 1.5 to the track at either end.
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor on = palette().color(QPalette::Highlight);
    QColor off = palette().color(QPalette::WindowText);
    off.setAlphaF(0.22f);
    // Both colours are faded, so a disabled switch still shows which way it is set.
    if (!isEnabled()) {
        on.setAlphaF(0.4f);
        off.setAlphaF(0.1f);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? on : off);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 3;
    const qreal x = isChecked() ? track.right() - d - 1.5 : track.left() + 1.5;
    painter.setBrush(Qt::white);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.drawEllipse(QRectF(x, track.top() + 1.5, d, d));
}

SettingsRow* toggleRow(const QString& title, const std::optional<QString>& subtitle, bool showsSeparator, bool on,
                       std::function<void(bool)> changed) {
    auto* button = new SwitchButton;
    // Set before the signal is connected, so the starting state is not reported as a change.
    button->setChecked(on);
    button->setAccessibleName(title);
    // toggled() also fires when code calls setChecked(), which is why later updates from the
    // settings go through setSwitch(). An empty callback is allowed; calling one unchecked would
    // throw.
    QObject::connect(button, &QAbstractButton::toggled, button, [changed = std::move(changed)](bool value) {
        if (changed) changed(value);
    });
    return new SettingsRow(title, subtitle, showsSeparator, button);
}

// The cast is not checked, so pass only rows made by toggleRow(); a row with another accessory,
// such as a menu button, would be misread as a switch.
SwitchButton* switchOf(SettingsRow* row) {
    return static_cast<SwitchButton*>(row->accessory());
}

void setSwitch(SwitchButton* button, bool on) {
    if (button->isChecked() == on) return;
    // Keeps the earlier blocking state and puts it back, so a caller that had already blocked the
    // signals does not find them enabled afterwards. The button still repaints, since that does
    // not depend on its signals.
    const bool blocked = button->blockSignals(true);
    button->setChecked(on);
    button->blockSignals(blocked);
}

MenuButton::MenuButton(const QString& text, QWidget* parent) : QToolButton(parent) {
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Qualified because a plain font() inside a widget means QWidget::font().
    setFont(Form::font(12));
    setText(text);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void MenuButton::setLabel(const QString& text) {
    setText(text);
    // The fixed size policy takes the width from sizeHint(), which follows the text, so the layout
    // has to ask for it again.
    updateGeometry();
}

QSize MenuButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // Padding, text, gap, chevron and padding: a text 60 pixels wide gives 10 + 60 + 6 + 8 + 10 =
    // 94. paintEvent() uses the same offsets, so change the two together.
    return {10 + metrics.horizontalAdvance(text()) + 6 + 8 + 10, std::max(metrics.height(), 8) + 10};
}

void MenuButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(isDown() ? 0.16f : 0.1f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(path, fill);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::ButtonText));
    const QFontMetrics metrics(font());
    const QRect textRect(10, 0, metrics.horizontalAdvance(text()), height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
    const QPixmap chevron = Icons::glyph(Icons::Symbol::chevrons, secondaryColor(this), 9, devicePixelRatioF());
    // QRect::right() is one less than the true edge: for a text 60 wide it is 69, so adding 7
    // starts the chevron at 76, a gap of 6 after the text.
    painter.drawPixmap(QPointF(textRect.right() + 7, (height() - 9) / 2.0), chevron);
}

namespace {

// Titles are shown as written: an "&" is not a mnemonic marker.
QString buttonTitle(const QString& title) {
    // "Save & Close" becomes "Save && Close", which Qt draws with a single "&".
    return QString(title).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QPushButton* setUpButton(QPushButton* button, std::function<void()> action) {
    button->setFont(font(12));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The button is also the connection's context, so the action is dropped together with it. An
    // empty action makes a click do nothing.
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
        if (action) action();
    });
    return button;
}

}  // namespace

QPushButton* secondaryButton(const QString& title, std::function<void()> action) {
    return setUpButton(new QPushButton(buttonTitle(title)), std::move(action));
}

namespace {

// Filled with the accent colour, drawn from the palette at paint time so that it follows the desktop's theme;
// a disabled one is faded so that it does not look usable.
class ProminentButton final : public QPushButton {
public:
    using QPushButton::QPushButton;

    QSize sizeHint() const override {
        const int iconPart = icon().isNull() ? 0 : kIconSide + kIconGap;
        // At least the style's width for a button, as the secondary buttons beside it have.
        const QSize styled = QPushButton::sizeHint();
        // With an icon and a text 80 wide the content needs 24 + 20 + 80 + 2 = 126 pixels; a wider
        // style hint wins.
        return {std::max(styled.width(), 2 * kPadding + iconPart + QFontMetrics(font()).horizontalAdvance(title()) + 2),
                styled.height()};
    }
    // Keeps layouts from squeezing the title; the shortening in paintEvent() matters only if the
    // button is made narrower anyway.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::Highlight);
        QColor ink = palette().color(QPalette::HighlightedText);
        if (isDown()) fill = fill.darker(118);
        if (!isEnabled()) {
            fill.setAlphaF(0.35f);
            ink.setAlphaF(0.75f);
        }
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 1, -0.5, -1), 5, 5);
        painter.fillPath(path, fill);
        // The style draws nothing here, so keyboard focus has to be shown by hand.
        if (hasFocus()) {
            painter.setPen(QPen(ink, 1, Qt::DotLine));
            painter.drawPath(QPainterPath(path));
        }
        const QFontMetrics metrics(font());
        const int iconSide = icon().isNull() ? 0 : kIconSide;
        const int gap = iconSide ? kIconGap : 0;
        const QString shown = metrics.elidedText(title(), Qt::ElideRight, width() - 2 * kPadding - iconSide - gap);
        const int total = iconSide + gap + metrics.horizontalAdvance(shown);
        // Icon, gap and text are centred as one block: in a width of 200 with a text of 60 the
        // block is 80 wide, so the icon starts at 60 and the text at 80.
        int x = (width() - total) / 2;
        if (iconSide) {
            QPixmap mark = icon().pixmap(QSize(iconSide, iconSide), devicePixelRatioF());
            {
                // The symbol takes the text's colour, whatever colour the theme drew it in.
                QPainter tint(&mark);
                // SourceIn keeps the icon's opacity and replaces its colour. The inner scope ends
                // this painter before the pixmap is drawn elsewhere.
                tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
                tint.fillRect(mark.rect(), ink);
            }
            painter.drawPixmap(QPointF(x, (height() - iconSide) / 2.0), mark);
            x += iconSide + gap;
        }
        painter.setPen(ink);
        painter.setFont(font());
        painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    }

private:
    static constexpr int kPadding = 12, kIconSide = 14, kIconGap = 6;
    // Undoes buttonTitle(): drawText() is called without mnemonic handling and would show both "&"
    // signs. Measuring uses this form too, so the width matches what is drawn.
    QString title() const { return QString(text()).replace(QStringLiteral("&&"), QStringLiteral("&")); }
};

}  // namespace

QPushButton* prominentButton(const QString& title, std::function<void()> action) {
    QPushButton* button = setUpButton(new ProminentButton(buttonTitle(title)), std::move(action));
    // In a dialog, Enter presses the default button.
    button->setDefault(true);
    button->setObjectName(QStringLiteral("prominent"));
    return button;
}

QLabel* advice(const QString& text) {
    QLabel* l = label(text, 11, true, true);
    // The side margins equal a row's, so the note lines up with the row texts when it is added to
    // a group.
    l->setContentsMargins(14, 4, 14, 10);
    return l;
}

QVBoxLayout* paneColumn(QWidget* pane, int spacing) {
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    // Spare height stays below the groups instead of being spread between them.
    column->setAlignment(Qt::AlignTop);
    return column;
}

}  // namespace murvel::Form

namespace murvel {

// --- the permissions checklist

PermissionRow::PermissionRow(int index, const QString& title, const QString& detail, std::function<void()> action,
                             QWidget* parent)
    : QWidget(parent), index_(index) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(14, 14, 14, 14);
    line->setSpacing(12);
    line->setAlignment(Qt::AlignTop);
    badge_ = new QLabel;
    badge_->setFixedSize(22, 22);
    badge_->setObjectName(QStringLiteral("badge"));
    line->addWidget(badge_, 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    text->addWidget(Form::label(title, 13, false, false, QFont::DemiBold));
    text->addWidget(Form::label(detail, 12, true, true));
    button_ = Form::secondaryButton(QStringLiteral("Open Settings…"), std::move(action));
    button_->setFont(Form::font(11));
    text->addSpacing(2);
    text->addWidget(button_, 0, Qt::AlignLeft);
    line->addLayout(text, 1);
    // Needs badge_ and button_ to exist, as it draws the one and shows or hides the other.
    setState(false, true);
}

void PermissionRow::setState(bool granted, bool enabled) {
    // Skips the work when nothing changed. The constructor's call passes the values the fields
    // already hold, so built_ is what lets that first one through to draw the badge.
    if (built_ && granted == granted_ && enabled == enabled_) return;
    built_ = true;
    granted_ = granted;
    enabled_ = enabled;
    button_->setVisible(!granted);
    button_->setEnabled(enabled);
    drawBadge();
    if (dimmed()) {
        // An effect on the row fades its children as well, badge, labels and button together,
        // which a paler fill in paintEvent() would not do.
        auto* effect = new QGraphicsOpacityEffect(this);
        effect->setOpacity(0.5);
        setGraphicsEffect(effect);  // replaces (and deletes) any earlier one
    } else {
        setGraphicsEffect(nullptr);
    }
    update();
}

// The badge is a stored picture, not painted live, so it has to be made again whenever the state
// or the palette changes. Its 20-pixel circle sits 1 pixel inside the 22-pixel canvas, leaving
// room for smooth edges.
void PermissionRow::drawBadge() {
    const qreal dpr = devicePixelRatioF();
    QPixmap mark = Icons::canvas(22, dpr);
    {
        // The braces end the painter before the pixmap is given to the label.
        QPainter painter(&mark);
        painter.setRenderHint(QPainter::Antialiasing);
        if (granted_) {
            painter.drawPixmap(QPointF(1, 1), Icons::glyph(Icons::Symbol::checkCircle, Form::successColor(this), 20, dpr));
        } else {
            QColor fill = palette().color(QPalette::WindowText);
            fill.setAlphaF(0.15f);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawEllipse(QRectF(1, 1, 20, 20));
            painter.setFont(Form::font(12, QFont::Bold));
            painter.setPen(Form::secondaryColor(this));
            painter.drawText(QRectF(1, 1, 20, 20), Qt::AlignCenter, QString::number(index_));
        }
    }
    badge_->setPixmap(mark);
}

void PermissionRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The card's own fill is read from the palette in paintEvent(); only the stored badge would
    // keep the old colours.
    if (event->type() == QEvent::PaletteChange) drawBadge();
}

void PermissionRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = granted_ ? Form::successColor(this) : palette().color(QPalette::WindowText);
    fill.setAlphaF(granted_ ? 0.08f : 0.06f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(path, fill);
}

}  // namespace murvel
