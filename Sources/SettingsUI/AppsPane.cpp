/*
 * Lists the apps in a settings pane, each with an on/off switch and a button for its voice. Rows
 * are built from the store, a switch writes straight back to it, and the button opens an editor
 * sheet. The pane remembers the overrides and prompts it last saw, and a store change rebuilds the
 * rows only when one of the two differs.
 */
#include "MurvelCore/PersonaPrompt.hpp"
#include "SettingsUI/FormControls.hpp"
#include "SettingsUI/Icons.hpp"
#include "SettingsUI/Panes.hpp"
#include "SettingsUI/VoiceEditorSheet.hpp"

#include <QHBoxLayout>

namespace murvel {

namespace {

class AppsPane final : public StorePane {
public:
    explicit AppsPane(SettingsStore& s) : StorePane(s) {
        setObjectName(QStringLiteral("appsPane"));
        QVBoxLayout* column = Form::paneColumn(this, 22);
        column->addWidget(
            Form::label(QStringLiteral("Turn Murvel off in apps where you don't want completions, or give "
                                       "an app its own voice. Password managers are off by default."),
                        13, true, true));
        group_ = new Form::SettingsGroup;
        column->addWidget(group_);
        overrides_ = store().settings().appEnabledOverrides;
        prompts_ = store().settings().appPersonaPrompts;
        reload();
    }

protected:
    void storeChanged(SettingsStore::Property property) override {
        if (property != SettingsStore::Property::settings) return;
        const MurvelSettings& m = store().settings();
        // Changes to unrelated settings arrive here too; without this comparison each of them
        // would throw away and recreate the rows.
        if (m.appEnabledOverrides == overrides_ && m.appPersonaPrompts == prompts_) return;
        // Both copies are updated before the rebuild, so the next notification is compared with
        // what is on screen.
        overrides_ = m.appEnabledOverrides;
        prompts_ = m.appPersonaPrompts;
        reload();
    }

private:
    void reload() {
        // Rows are replaced as a whole, not patched, so this must come before the empty case as
        // well, or old rows would stay above the placeholder.
        group_->clearRows();
        const std::vector<SettingsAppRow> rows = store().appRows();
        if (rows.empty()) {
            group_->addRow(new Form::SettingsRow(
                QStringLiteral("No apps found yet"),
                QStringLiteral(
                    "Install an app you type in, then come back here. Overrides you already set still appear."),
                false));
            return;
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const SettingsAppRow& row = rows[i];
            auto* accessory = new QWidget;
            auto* line = new QHBoxLayout(accessory);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(10);
            // The lambda holds its own copy of row, because rows is local to this method and gone
            // by the time of a click.
            QPushButton* voice =
                Form::secondaryButton(row.hasVoice() ? QString::fromUtf8("Voice \u2713") : QStringLiteral("Voice…"),
                                      [this, row] { openVoice(row); });
            voice->setObjectName(QStringLiteral("voice:") + qs(row.id));
            auto* toggle = new Form::SwitchButton;
            toggle->setObjectName(QStringLiteral("switch:") + qs(row.id));
            toggle->setAccessibleName(qs(row.name));
            // Set before the connection below, so that building the list does not write the state
            // back to the store as if the user had clicked.
            toggle->setChecked(store().appEnabled(row.id));
            const std::string id = row.id;
            connect(toggle, &QAbstractButton::toggled, this, [this, id](bool on) { store().setAppEnabled(on, id); });
            line->addWidget(voice);
            line->addWidget(toggle);
            QWidget* footer = nullptr;
            if (row.hasVoice()) {
                QLabel* text = Form::label(qs(row.voice), 11, true, true);
                // Leaves room for two lines plus 2 pixels: a line spacing of 14 gives 30. A longer
                // voice is cut off, which keeps the rows compact.
                text->setMaximumHeight(text->fontMetrics().lineSpacing() * 2 + 2);
                text->setContentsMargins(0, 2, 0, 0);
                footer = text;
            }
            // The third argument asks for a separator and is false for the last row: of three
            // rows, those at 0 and 1 get one.
            auto* entry = new Form::SettingsRow(qs(row.name), qs(row.id), i + 1 < rows.size(), accessory, footer);
            entry->setObjectName(QStringLiteral("app:") + qs(row.id));
            // The application's icon before its name.
            auto* icon = new QLabel;
            icon->setPixmap(Icons::application(qs(row.iconName)).pixmap(QSize(24, 24), devicePixelRatioF()));
            icon->setFixedSize(24, 24);
            // The cast is unchecked, so this relies on SettingsRow using a QHBoxLayout. The icon
            // takes index 0 and the negative spacing goes right after it, drawing the name 6
            // pixels closer.
            static_cast<QHBoxLayout*>(entry->layout())->insertWidget(0, icon, 0, Qt::AlignVCenter);
            static_cast<QHBoxLayout*>(entry->layout())->insertSpacing(1, -6);
            group_->addRow(entry);
        }
    }

    void openVoice(const SettingsAppRow& row) {
        // open() returns at once, so the sheet has to live on the heap; it deletes itself when
        // closed, and no pointer to it is kept.
        auto* sheet = new VoiceEditorSheet(store(), row, window());
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
    }

    Form::SettingsGroup* group_;
    // These two serve only to detect changes; what the rows show comes from the store.
    std::map<std::string, bool> overrides_;
    std::map<std::string, std::string> prompts_;
};

}  // namespace

// The pane gets no parent here, so the caller has to place it in a widget or delete it.
StorePane* makeAppsPane(SettingsStore& store) {
    return new AppsPane(store);
}

}  // namespace murvel
