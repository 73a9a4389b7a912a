#pragma once

// The few controls every pane is built from: groups of rows in a rounded
// box, rows with a title, grey subtitle, footer and a control on the right,
// a switch, a compact menu button, a small button and a grey advice note.
// They never touch the settings: panes pass texts and actions.

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <QString>

#include <functional>
#include <optional>

namespace murvel::Form {

// Pixel sizes: the window's layout is given in device-independent pixels.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal, bool monospace = false);
QColor secondaryColor(const QWidget* widget);
QColor tertiaryColor(const QWidget* widget);
// The group box fill: black at 4.5 % on light windows, white at 6 % on dark ones.
QColor rowFill(const QWidget* widget);
bool isDark(const QWidget* widget);

// Draws a widget's role (usually WindowText) as its parent's colour at this opacity, and keeps it so when the
// desktop's palette changes (a light-to-dark switch must not leave dark grey text on a dark window).
void keepTone(QWidget* widget, float alpha, QPalette::ColorRole role = QPalette::WindowText);
// The colour of a granted or finished state (a green check) on this widget's background.
QColor successColor(const QWidget* widget);
// The colour that stands for "red" text on this widget's background.
QColor destructiveColor(const QWidget* widget);

// A text label; `secondary` greys it; wrapping labels grow in height.
QLabel* label(const QString& text, int pixelSize, bool secondary = false, bool wrap = false,
              QFont::Weight weight = QFont::Normal);

class SettingsGroup final : public QWidget {
    Q_OBJECT

public:
    // The title is shown in capitals; no title leaves no room for one.
    explicit SettingsGroup(const std::optional<QString>& title = std::nullopt, QWidget* parent = nullptr);
    void addRow(QWidget* row);
    void clearRows();
    QWidget* box() const { return box_; }

private:
    QWidget* box_;
    QVBoxLayout* rows_;
};

class SettingsRow final : public QWidget {
    Q_OBJECT

public:
    SettingsRow(const QString& title, const std::optional<QString>& subtitle, bool showsSeparator = true,
                QWidget* accessory = nullptr, QWidget* footer = nullptr, QWidget* parent = nullptr);
    void setSubtitle(const std::optional<QString>& subtitle);
    void setShowsSeparator(bool shows);
    void setFooter(QWidget* footer);  // replaces the footer; nullptr removes it
    bool showsSeparator() const { return separator_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QWidget* accessory() const { return accessory_; }
    QWidget* footer() const { return footer_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* title_;
    QLabel* subtitle_;
    QVBoxLayout* text_;
    QWidget* accessory_;
    QWidget* footer_ = nullptr;
    bool separator_;
};

// A small switch.
class SwitchButton final : public QAbstractButton {
    Q_OBJECT

public:
    explicit SwitchButton(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {32, 18}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A switch row whose switch reports every user change.
SettingsRow* toggleRow(const QString& title, const std::optional<QString>& subtitle, bool showsSeparator, bool on,
                       std::function<void(bool)> changed);
SwitchButton* switchOf(SettingsRow* row);
// Sets a switch without reporting a change.
void setSwitch(SwitchButton* button, bool on);

// A compact pop-up button: label and an up-down chevron on a soft rounded fill, natural width.
class MenuButton final : public QToolButton {
    Q_OBJECT

public:
    explicit MenuButton(const QString& label, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

QPushButton* secondaryButton(const QString& title, std::function<void()> action);
QPushButton* prominentButton(const QString& title, std::function<void()> action);
QLabel* advice(const QString& text);
// A pane's outer column: leading-aligned, the given spacing.
QVBoxLayout* paneColumn(QWidget* pane, int spacing);

}  // namespace murvel::Form

namespace murvel {

// One row of the permissions checklist: a numbered badge (a green check once
// granted), the title, a sentence and, while not granted, a button.
class PermissionRow final : public QWidget {
public:
    PermissionRow(int index, const QString& title, const QString& detail, std::function<void()> action,
                  QWidget* parent = nullptr);
    void setState(bool granted, bool enabled);
    bool granted() const { return granted_; }
    // Neither granted nor usable: drawn at half opacity.
    bool dimmed() const { return !granted_ && !enabled_; }
    QPushButton* button() const { return button_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void drawBadge();
    int index_;
    QLabel* badge_;
    QPushButton* button_;
    bool granted_ = false;
    bool enabled_ = true;
    bool built_ = false;
};

}  // namespace murvel
