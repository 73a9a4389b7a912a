/*
 * Records a keyboard shortcut from the next suitable key press. A click or an accessibility press
 * starts recording and grabs the keyboard; key events are turned into stored key codes and passed
 * to handle(), which assigns, clears, cancels or keeps waiting. Recording ends through
 * endRecording(), which gives the keyboard back, also when focus is lost or the widget is hidden.
 * label() supplies both the painted text and the accessible description.
 */
#include "SettingsUI/ShortcutRecorder.hpp"

#include "MurvelCore/KeyCodeTable.hpp"
#include "SettingsUI/FormControls.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace murvel {

// Prefers the physical key where X11 reports it, and falls back to the Qt key when the table has
// no entry. X11 code 38 becomes evdev 30, the A position on a US keyboard, whatever letter the
// layout gives it. The test for more than 8 also keeps the unsigned subtraction from wrapping.
std::optional<std::uint16_t> storedKeyCode(int qtKey, std::uint32_t nativeScanCode, bool keypad) {
    // X11 key codes are the evdev codes plus 8; other platforms report 0.
    if (nativeScanCode > 8 && QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (auto code = KeyCodeTable::fromEvdev(nativeScanCode - 8)) return code;
    }
    return KeyCodeTable::fromQtKey(qtKey, keypad);
}

namespace {

// A plain widget reaches the accessibility tree as an unnamed pane; the
// recorder is a button named by its row, its shortcut as its description,
// and pressing it starts recording.
class RecorderAccessible final : public QAccessibleWidget {
public:
    explicit RecorderAccessible(ShortcutRecorder* recorder) : QAccessibleWidget(recorder, QAccessible::Button) {}

    QString text(QAccessible::Text t) const override {
        auto* recorder = static_cast<ShortcutRecorder*>(widget());
        // Without a name from its row the recorder is named by its label, so it is never announced
        // as nameless.
        if (t == QAccessible::Name)
            return recorder->accessibleName().isEmpty() ? recorder->label() : recorder->accessibleName();
        if (t == QAccessible::Description) return recorder->label();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        if (action != pressAction()) return;
        auto* recorder = static_cast<ShortcutRecorder*>(widget());
        // Focus comes first, as in a mouse press: losing it later is what ends an abandoned
        // recording.
        recorder->setFocus(Qt::OtherFocusReason);
        recorder->beginRecording();
    }
};

// Qt offers a factory objects of other classes too, and asks by class name; a null answer lets it
// go on to its other factories.
QAccessibleInterface* recorderAccessible(const QString& className, QObject* object) {
    auto* recorder = qobject_cast<ShortcutRecorder*>(object);
    if (recorder && className == QLatin1String(ShortcutRecorder::staticMetaObject.className()))
        return new RecorderAccessible(recorder);
    return nullptr;
}

}  // namespace

ShortcutRecorder::ShortcutRecorder(QWidget* parent) : QWidget(parent) {
    // A static initialiser runs once, so the first recorder installs the factory for the whole
    // process.
    static const bool accessible = [] {
        QAccessible::installFactory(recorderAccessible);
        return true;
    }();
    (void)accessible;
    setToolTip(QString::fromUtf8(tooltip));
    setFocusPolicy(Qt::ClickFocus);
    setFixedSize(108, 24);
    setCursor(Qt::PointingHandCursor);
    beep = [] { QApplication::beep(); };
}

// Sets the value from outside: onChange is not called and occupied is not consulted.
void ShortcutRecorder::setShortcut(std::optional<KeystrokeShortcut> value) {
    shortcut_ = value;
    refreshLabel();
}

void ShortcutRecorder::refreshLabel() {
    QWidget::update();
    // The accessible description is the label, so a screen reader has to be told whenever the
    // label may have changed.
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void ShortcutRecorder::beginRecording() {
    if (recording_) return;
    recording_ = true;
    grabKeyboard();  // every key reaches us while recording, Tab included
    refreshLabel();
}

// May be called when nothing is being recorded, as the focus and hide events do; the keyboard is
// then left alone.
void ShortcutRecorder::endRecording() {
    if (recording_) releaseKeyboard();
    recording_ = false;
    refreshLabel();
}

// A taken shortcut beeps and leaves recording on, so the user can try another. A free one is
// stored and the keyboard released before onChange runs, so the callback sees the finished state.
void ShortcutRecorder::assignIfFree(const KeystrokeShortcut& candidate) {
    if (occupied.contains(candidate)) {
        if (beep) beep();
        return;
    }
    shortcut_ = candidate;
    refreshLabel();
    endRecording();
    if (onChange) onChange(shortcut_);
}

// Answers whether the key was consumed, not whether it was accepted: while recording that is true
// even for a refused shortcut. A modifier alone keeps waiting for the key it goes with.
bool ShortcutRecorder::handle(std::uint16_t keyCode, std::uint64_t flags) {
    if (!recording_) return false;
    if (KeyCodeTable::isModifierKey(keyCode)) return true;
    if (keyCode == KeyCodeTable::escape) {
        // With no shortcut stored, Escape is itself recorded, if free; with one stored it cancels
        // and keeps it. Modifiers held with Escape are ignored.
        if (!shortcut_) {
            assignIfFree(KeystrokeShortcut::escape());
        } else {
            endRecording();
        }
        return true;
    }
    if (keyCode == KeyCodeTable::deleteBackward || keyCode == KeyCodeTable::forwardDelete) {
        // Where an empty shortcut is not allowed, both delete keys just end the recording, with
        // the old value kept and no onChange.
        const bool cleared = allowsEmpty;
        if (cleared) shortcut_.reset();
        endRecording();
        if (cleared && onChange) onChange(std::nullopt);
        return true;
    }
    assignIfFree(KeystrokeShortcut(keyCode, flags));
    return true;
}

QString ShortcutRecorder::label() const {
    if (recording_) return QStringLiteral("Type shortcut");
    if (!shortcut_) return QStringLiteral("Click to record");
    return QString::fromStdString(KeyCodeTable::linuxDisplayString(shortcut_->keyCode, shortcut_->modifierFlags));
}

void ShortcutRecorder::mousePressEvent(QMouseEvent*) {
    setFocus(Qt::MouseFocusReason);
    beginRecording();
}

bool ShortcutRecorder::event(QEvent* e) {
    // Tab and Backtab would move the focus before keyPressEvent sees them.
    if (recording_ && e->type() == QEvent::KeyPress) {
        keyPressEvent(static_cast<QKeyEvent*>(e));
        return true;
    }
    return QWidget::event(e);
}

void ShortcutRecorder::keyPressEvent(QKeyEvent* e) {
    if (!recording_) {
        QWidget::keyPressEvent(e);
        return;
    }
    e->accept();  // every key is swallowed while recording, refused ones too
    // Tells keypad keys from their twins in the main block, which share a Qt key.
    const bool keypad = e->modifiers().testFlag(Qt::KeypadModifier);
    const auto code = storedKeyCode(e->key(), e->nativeScanCode(), keypad);
    if (!code) {
        // A key no stored code can name: refuse it like an occupied one.
        if (e->key() != Qt::Key_unknown && beep) beep();
        return;
    }
    handle(*code, KeyCodeTable::flagsFromQtModifiers(static_cast<std::uint32_t>(e->modifiers().toInt())));
}

void ShortcutRecorder::focusOutEvent(QFocusEvent* e) {
    endRecording();
    QWidget::focusOutEvent(e);
}

// A hidden recorder must not go on holding the keyboard grab.
void ShortcutRecorder::hideEvent(QHideEvent* e) {
    endRecording();
    QWidget::hideEvent(e);
}

void ShortcutRecorder::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the one-pixel outline on whole pixels: 108 by 24 becomes 107 by
    // 23, starting at 0.5.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(shape, 5, 5);
    QColor accent = palette().color(QPalette::Highlight);
    if (recording_) {
        QColor fill = accent;
        fill.setAlphaF(0.18f);
        painter.fillPath(path, fill);
        painter.setPen(QPen(accent, 1));
        painter.drawPath(path);
    } else {
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.1f);
        painter.fillPath(path, fill);
    }
    painter.setFont(Form::font(12, QFont::Medium));
    // Prompts are drawn in the secondary colour, a stored shortcut in the normal text colour.
    painter.setPen(recording_ || !shortcut_ ? Form::secondaryColor(this) : palette().color(QPalette::WindowText));
    painter.drawText(shape, Qt::AlignCenter, label());
}

}  // namespace murvel
