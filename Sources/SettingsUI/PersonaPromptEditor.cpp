/*
 * Builds a framed plain-text editor with a counter under it. Each change of the text recounts it,
 * and unless setText is running the new text also goes to onEdited, so owners hear of typing but
 * not of their own replacements.
 */
#include "SettingsUI/PersonaPromptEditor.hpp"

#include "SettingsUI/FormControls.hpp"

#include <QPainter>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <algorithm>

namespace murvel {

namespace {

class EditorFrame final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts the 1-pixel pen on pixel centres, so the border stays sharp
        // and inside the widget.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setBrush(palette().color(QPalette::Base));
        QColor border = palette().color(QPalette::WindowText);
        border.setAlphaF(0.18f);
        painter.setPen(QPen(border, 1));
        painter.drawRoundedRect(r, 8, 8);
    }
};

}  // namespace

// Each successful step from position 0 closes one grapheme, so "e" plus a combining accent counts
// as 1 although the QString holds 2 units. Empty text gives 0.
qsizetype PersonaPromptEditor::characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

PersonaPromptEditor::PersonaPromptEditor(const QString& text, int minHeight, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* frame = new EditorFrame;
    auto* inset = new QVBoxLayout(frame);
    inset->setContentsMargins(8, 8, 8, 8);
    editor_ = new QPlainTextEdit;
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setFont(Form::font(13));
    editor_->viewport()->setAutoFillBackground(false);
    editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    editor_->setTabChangesFocus(true);
    inset->addWidget(editor_);
    frame->setMinimumHeight(minHeight);
    // A minHeight of 160 lets the frame grow to 240; one of 300 makes both bounds 300, so the
    // maximum never falls below the minimum.
    frame->setMaximumHeight(std::max(minHeight, 240));
    column->addWidget(frame);
    counter_ = Form::label(QString(), 11, true);
    counter_->setAlignment(Qt::AlignRight);
    column->addWidget(counter_);
    setText(text);
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        updateCounter();
        if (!settingText_ && onEdited) onEdited(editor_->toPlainText());
    });
}

void PersonaPromptEditor::setText(const QString& text) {
    if (text == editor_->toPlainText()) return;
    // setPlainText emits textChanged before it returns, so the flag has to be up around the call
    // or onEdited would fire.
    settingText_ = true;
    editor_->setPlainText(text);
    settingText_ = false;
    // The constructor sets its text before it connects the signal, so the counter needs this
    // direct call there.
    updateCounter();
}

void PersonaPromptEditor::updateCounter() {
    counter_->setText(QString::number(characterCount(editor_->toPlainText())) + QStringLiteral(" characters"));
}

}  // namespace murvel
