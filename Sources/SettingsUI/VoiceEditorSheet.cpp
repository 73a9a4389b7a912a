/*
 * Lets the user edit the instructions stored for one application and writes them back through the
 * settings store. The constructor remembers the stored text as basedOn_, and saving hands that
 * along with the draft so the store can report a conflict if the text has changed since. Each edit
 * leads to refresh, which compares the draft with what is stored at that moment and enables the
 * buttons accordingly. Saving without a conflict and clearing both close the sheet as accepted.
 */
#include "SettingsUI/VoiceEditorSheet.hpp"

#include "MurvelCore/PersonaPrompt.hpp"
#include "SettingsUI/FormControls.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace murvel {

VoiceEditorSheet::VoiceEditorSheet(SettingsStore& store, SettingsAppRow row, QWidget* parent)
    : QDialog(parent), store_(store), row_(std::move(row)) {
    setWindowTitle(QStringLiteral("Voice for ") + QString::fromStdString(row_.name));
    setModal(true);
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    header->addWidget(Form::label(QStringLiteral("Voice for ") + QString::fromStdString(row_.name), 15, false, false,
                                  QFont::DemiBold));
    QLabel* id = Form::label(QString::fromStdString(row_.id), 11, true);
    id->setFont(Form::font(11, QFont::Normal, true));
    header->addWidget(id);
    column->addLayout(header);
    column->addWidget(Form::label(
        QStringLiteral("These instructions are added after your global persona, only while you type in this app. Use "
                       "them to adjust the voice — tighter for chat, more careful for mail — rather than to restate "
                       "your persona. Keep it to a sentence or two."),
        12, true, true));
    // Taken once and used for both the editor's initial text and the conflict check, so the draft
    // and its base start out identical.
    basedOn_ = saved();
    editor_ = new PersonaPromptEditor(QString::fromStdString(basedOn_), 140);
    editor_->onEdited = [this](const QString&) { refresh(); };
    column->addWidget(editor_);
    column->addWidget(Form::label(QStringLiteral("Stored only on this computer, in plain text, with your other Murvel "
                                                 "settings. It never leaves the device."),
                                  11, true, true));
    conflict_ = Form::label(QString(), 11, true, true);
    conflict_->hide();
    column->addWidget(conflict_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    clear_ = Form::secondaryButton(QStringLiteral("Clear"), [this] { clear(); });
    // Buttons in a QDialog are auto-default unless told otherwise; turning this off here and on
    // Cancel keeps Return from triggering either of them.
    clear_->setAutoDefault(false);
    QPushButton* cancel = Form::secondaryButton(QStringLiteral("Cancel"), [this] { reject(); });
    cancel->setAutoDefault(false);
    save_ = Form::prominentButton(QStringLiteral("Save"), [this] { save(); });
    buttons->addWidget(clear_);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    column->addLayout(buttons);
    // Sets the initial button states; it must follow the creation of the editor and both buttons,
    // which it dereferences.
    refresh();
}

std::string VoiceEditorSheet::saved() const {
    return PersonaPrompt::appPrompt(row_.id, store_.settings().appPersonaPrompts);
}

void VoiceEditorSheet::save() {
    if (!save_->isEnabled()) return;  // Return with nothing to save does nothing
    const auto outcome = store_.saveAppPersonaDraft(editor_->text().toStdString(), row_.id, basedOn_);
    if (outcome == SettingsStore::DraftSave::conflict) {
        // The newer stored text becomes the base, so a second save replaces it unless it changes
        // yet again. The sheet stays open and the draft is untouched.
        basedOn_ = saved();
        conflict_->setText(
            QStringLiteral("This app's voice was changed elsewhere while you edited it. Save again to "
                           "replace it with your text."));
        conflict_->show();
        // The stored text is different now and may even equal the draft, in which case Save turns
        // off.
        refresh();
        return;
    }
    accept();
}

// Unlike save, this passes no base text, so it removes the stored instructions without a conflict
// check and discards the draft.
void VoiceEditorSheet::clear() {
    store_.clearAppPersonaPrompt(row_.id);
    accept();
}

void VoiceEditorSheet::refresh() {
    const std::string stored = saved();
    // The draft is compared in normalized form, so an edit that normalization undoes leaves Save
    // disabled.
    save_->setEnabled(PersonaPrompt::normalized(editor_->text().toStdString()) != stored);
    // Clear is off only when the draft and the stored text are both empty; unsaved text alone is
    // enough to enable it.
    clear_->setEnabled(!(editor_->text().isEmpty() && stored.empty()));
}

}  // namespace murvel
