#pragma once

// The sheet in which the user writes one application's own instructions.

#include "SettingsUI/PersonaPromptEditor.hpp"
#include "SettingsUI/SettingsStore.hpp"

#include <QDialog>
#include <QLabel>
#include <QPushButton>

namespace murvel {

class VoiceEditorSheet final : public QDialog {
public:
    VoiceEditorSheet(SettingsStore& store, SettingsAppRow row, QWidget* parent = nullptr);

    PersonaPromptEditor* editor() const { return editor_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* clearButton() const { return clear_; }
    QLabel* conflictLabel() const { return conflict_; }
    // What is stored for the application now.
    std::string saved() const;

    void save();
    void clear();

private:
    void refresh();
    SettingsStore& store_;
    SettingsAppRow row_;
    std::string basedOn_;  // the stored text when the sheet opened
    PersonaPromptEditor* editor_;
    QPushButton* save_;
    QPushButton* clear_;
    QLabel* conflict_;
};

}  // namespace murvel
