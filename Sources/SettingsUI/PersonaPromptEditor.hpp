#pragma once

// The one multi-line editor for the persona prompt and per-application
// instructions, with a live character count. No limit and no saving: the
// callers normalise and store.

#include <QPlainTextEdit>
#include <QLabel>
#include <QWidget>

#include <functional>

namespace murvel {

class PersonaPromptEditor final : public QWidget {
    Q_OBJECT

public:
    PersonaPromptEditor(const QString& text, int minHeight, QWidget* parent = nullptr);

    QString text() const { return editor_->toPlainText(); }
    // Replaces the text without reporting it as an edit.
    void setText(const QString& text);
    // Told of every edit the user makes.
    std::function<void(const QString&)> onEdited;

    QPlainTextEdit* editor() const { return editor_; }
    QLabel* counter() const { return counter_; }

    // User-perceived characters (grapheme clusters), as the counter shows them.
    static qsizetype characterCount(const QString& text);

private:
    void updateCounter();
    QPlainTextEdit* editor_;
    QLabel* counter_;
    bool settingText_ = false;
};

}  // namespace murvel
