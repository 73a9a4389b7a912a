/*
 * Edits the persona prompt as a draft beside the stored value and offers to delete collected
 * inputs. The draft lives in the editor, while basedOn_ remembers the stored prompt it started
 * from; Save passes both to the store, which reports a conflict when the stored value has moved
 * on. Changes in the store come back through storeChanged, which replaces an unedited draft and
 * leaves an edited one alone. Every path ends in refresh, which derives the buttons and the wipe
 * message from the editor and the store.
 */
#include "MurvelCore/PersonaPrompt.hpp"
#include "SettingsUI/FormControls.hpp"
#include "SettingsUI/Panes.hpp"
#include "SettingsUI/PersonaPromptEditor.hpp"

#include <QHBoxLayout>
#include <QMessageBox>

namespace murvel {

namespace {

class PersonalizationPane final : public StorePane {
public:
    explicit PersonalizationPane(SettingsStore& s) : StorePane(s) {
        setObjectName(QStringLiteral("personalizationPane"));
        QVBoxLayout* column = Form::paneColumn(this, 22);
        auto* persona = new Form::SettingsGroup(QStringLiteral("Persona"));
        auto* content = new QWidget;
        auto* inner = new QVBoxLayout(content);
        inner->setContentsMargins(14, 12, 14, 12);
        inner->setSpacing(10);
        inner->addWidget(Form::label(
            QStringLiteral(
                "Focus on adding information highly relevant to your writing, such as your occupation and the "
                "types of writing tasks you frequently perform. There's no strict limit, but a few hundred "
                "words is a good upper bound."),
            12, true, true));
        // basedOn_ and the editor start from the same stored value, so the first Save conflicts
        // only if the store changes after this point.
        basedOn_ = store().settings().personaPrompt;
        editor_ = new PersonaPromptEditor(qs(basedOn_), 160);
        editor_->onEdited = [this](const QString&) { refresh(); };
        inner->addWidget(editor_);
        inner->addWidget(
            Form::label(QStringLiteral("Stored only on this computer, in plain text, with your other Murvel "
                                       "settings. It never leaves the device."),
                        11, true, true));
        conflict_ = Form::label(QString(), 11, true, true);
        conflict_->setObjectName(QStringLiteral("personaConflict"));
        conflict_->hide();
        inner->addWidget(conflict_);
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        save_ = Form::prominentButton(QStringLiteral("Save"), [this] { saveDraft(); });
        clear_ = Form::secondaryButton(QStringLiteral("Clear"), [this] { clearDraft(); });
        auto* suggested = Form::secondaryButton(QStringLiteral("Use Suggested Draft"), [this] {
            // setText does not fire onEdited, hence the explicit refresh. basedOn_ stays as it is,
            // so the suggestion is just an unsaved draft until Save is pressed.
            editor_->setText(qs(store().suggestedPersonaDraft()));
            refresh();
        });
        buttons->addWidget(save_);
        buttons->addWidget(clear_);
        buttons->addWidget(suggested);
        buttons->addStretch();
        inner->addLayout(buttons);
        persona->addRow(content);
        column->addWidget(persona);

        auto* store2 = new Form::SettingsGroup;
        store2->addRow(new Form::SettingsRow(
            QStringLiteral("On-device writing store"),
            QStringLiteral(
                "Murvel keeps an encrypted store on this computer for future personalization. Retrieval is not "
                "wired yet, so turning collection on would not change completions today — the toggle stays "
                "off until that layer exists. You can still delete anything already stored."),
            false));
        column->addWidget(store2);
        auto* wipe = new Form::SettingsGroup;
        QPushButton* deleteButton =
            Form::secondaryButton(QStringLiteral("Delete All Collected Inputs…"), [this] { confirmWipe(); });
        QPalette red = deleteButton->palette();
        red.setColor(QPalette::ButtonText, Form::destructiveColor(this));
        deleteButton->setPalette(red);
        wipe->addRow(new Form::SettingsRow(
            QStringLiteral("Delete collected inputs"),
            QStringLiteral("Removes the on-device encrypted store and its keyring key. Nothing is uploaded."), false,
            deleteButton));
        column->addWidget(wipe);
        wipeMessage_ = Form::label(QString(), 12, true, true);
        wipeMessage_->setObjectName(QStringLiteral("wipeMessage"));
        wipeMessage_->setContentsMargins(4, 0, 0, 0);
        column->addWidget(wipeMessage_);
        // Must come last: refresh uses the editor, both buttons and the wipe label, whose pointers
        // are set only by the code above.
        refresh();
    }

    // The confirmation; tests replace it.
    static inline std::function<bool(QWidget*)> confirm = [](QWidget* parent) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Delete personalization data?"),
                        QStringLiteral("Delete personalization data?"), QMessageBox::NoButton, parent);
        box.setInformativeText(
            QStringLiteral("This removes the on-device encrypted store and its keyring key. Nothing "
                           "is uploaded. Your persona prompt is kept."));
        QPushButton* del = box.addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box.exec();
        // Only the Delete button counts as consent; Cancel, Escape or closing the box gives false.
        return box.clickedButton() == del;
    };

protected:
    void storeChanged(SettingsStore::Property property) override {
        if (property == SettingsStore::Property::settings) {
            // With basedOn_ "A" and a new stored "B", an editor still holding "A" moves to "B",
            // while one holding "C" keeps its text and its old basedOn_. During this pane's own
            // save of "C" the editor no longer matches basedOn_ either, so nothing is replaced
            // under the user.
            const std::string& stored = store().settings().personaPrompt;
            // An unedited draft follows a value stored elsewhere; an edited one is kept and its save will ask.
            if (stored != basedOn_ && PersonaPrompt::normalized(editor_->text().toStdString()) == basedOn_) {
                // Moves together with the text; otherwise the next Save of the followed draft
                // would count as a conflict.
                basedOn_ = stored;
                editor_->setText(qs(stored));
            }
        }
        refresh();
    }

private:
    // Compares with the value stored now, not with basedOn_, so Save is off when another window
    // has already stored the same text.
    bool hasUnsavedChanges() const {
        return PersonaPrompt::normalized(editor_->text().toStdString()) != store().settings().personaPrompt;
    }

    void saveDraft() {
        // Say the draft "C" was opened on "A" and the store now holds "B": the first Save
        // conflicts and moves basedOn_ to "B", and the second stores "C". If the store changes
        // again in between, the second Save conflicts too.
        const auto outcome = store().savePersonaDraft(editor_->text().toStdString(), basedOn_);
        if (outcome == SettingsStore::DraftSave::conflict) {
            // Saved elsewhere since this draft was opened: keep the draft, and let a second Save replace it knowingly.
            basedOn_ = store().settings().personaPrompt;
            conflict_->setText(
                QStringLiteral("The persona prompt was changed elsewhere while you edited it. Save again to "
                               "replace it with your text."));
            conflict_->show();
            refresh();
            return;
        }
        conflict_->hide();
        // Reached for both saved and unchanged. Reading the value back shows the normalized text
        // that was stored and makes it the base of the next draft.
        basedOn_ = store().settings().personaPrompt;
        editor_->setText(qs(basedOn_));
        refresh();
    }

    void clearDraft() {
        editor_->setText(QString());
        // Clearing does not pass through the draft check, so it also removes a prompt stored
        // elsewhere since the draft was opened.
        store().clearPersonaPrompt();
        basedOn_ = store().settings().personaPrompt;
        conflict_->hide();
        // If the stored prompt was already empty the store sends no notification, so the buttons
        // are updated here.
        refresh();
    }

    void confirmWipe() {
        // An empty confirm function counts as a refusal. The outcome is not returned here; it
        // arrives as the store's wipeMessage, which refresh shows.
        if (confirm && confirm(this)) store().wipePersonalization();
    }

    void refresh() {
        save_->setEnabled(hasUnsavedChanges());
        // Clear is available while either side holds something: an unsaved draft over an empty
        // store, or a stored prompt under an emptied editor.
        clear_->setEnabled(!(editor_->text().isEmpty() && store().settings().personaPrompt.empty()));
        wipeMessage_->setVisible(store().wipeMessage().has_value());
        wipeMessage_->setText(qs(store().wipeMessage().value_or("")));
    }

    // The stored prompt the current draft is measured against. It must be set again after every
    // save, clear, conflict or followed change.
    std::string basedOn_;
    PersonaPromptEditor* editor_;
    QPushButton* save_;
    QPushButton* clear_;
    QLabel* conflict_;
    QLabel* wipeMessage_;
};

}  // namespace

// No parent is passed, so the caller has to give the pane an owner.
StorePane* makePersonalizationPane(SettingsStore& store) {
    return new PersonalizationPane(store);
}
// Hands out the static itself, so an assignment through the reference changes the confirmation for
// every pane, including those already open.
std::function<bool(QWidget*)>& personalizationWipeConfirmation() {
    return PersonalizationPane::confirm;
}

}  // namespace murvel
