#pragma once

// Click to record a shortcut: the next key press inside this window becomes
// the value, in the stored key-code form. Refuses a combination another
// action uses (beep, recording goes on); Delete clears an optional value,
// Escape cancels.

#include "MurvelCore/KeystrokeShortcut.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <unordered_set>

namespace murvel {

class ShortcutRecorder final : public QWidget {
    Q_OBJECT

public:
    explicit ShortcutRecorder(QWidget* parent = nullptr);

    static constexpr const char* tooltip =
        "To record a new shortcut, click this button, and then type the new shortcut, or press delete to clear an "
        "existing shortcut.";

    std::optional<KeystrokeShortcut> shortcut() const { return shortcut_; }
    void setShortcut(std::optional<KeystrokeShortcut> value);
    bool allowsEmpty = true;
    std::unordered_set<KeystrokeShortcut> occupied;
    // Every value the user sets or clears.
    std::function<void(std::optional<KeystrokeShortcut>)> onChange;
    // The refusal sound; QApplication::beep by default.
    std::function<void()> beep;

    bool isRecording() const { return recording_; }
    void beginRecording();
    void endRecording();
    // One key press in stored form; answers whether it was consumed.
    bool handle(std::uint16_t keyCode, std::uint64_t flags);
    QString label() const;

    QSize sizeHint() const override { return {108, 24}; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Repaints and tells the accessibility tree of the new label.
    void refreshLabel();
    void assignIfFree(const KeystrokeShortcut& candidate);
    std::optional<KeystrokeShortcut> shortcut_;
    bool recording_ = false;
};

// The key of a Qt key event in stored form: the physical key when the
// platform reports it (X11 scan code), else the Qt key value.
std::optional<std::uint16_t> storedKeyCode(int qtKey, std::uint32_t nativeScanCode, bool keypad);

}  // namespace murvel
