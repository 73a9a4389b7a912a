/*
 * Builds the settings pane for the context sources: app and document details, the clipboard and
 * screen text. The switches write to the store, and a store change leads to refresh(), which sets
 * switches, warnings and separators from the store again, so the widgets are never the authority
 * on a setting. Each warning row stays in its group and is shown only while its source is switched
 * on but access to it calls for a warning.
 */
#include "SettingsUI/FormControls.hpp"
#include "SettingsUI/Panes.hpp"

namespace murvel {

namespace {

class ContextPane final : public StorePane {
public:
    explicit ContextPane(SettingsStore& s) : StorePane(s) {
        setObjectName(QStringLiteral("contextPane"));
        QVBoxLayout* column = Form::paneColumn(this, 22);
        first_ = new Form::SettingsGroup;
        appContext_ = Form::toggleRow(
            QStringLiteral("Include app and document context"),
            QStringLiteral(
                "Feeds the active app, window title, and document URL to the model. Cheap and high-signal; on "
                "by default."),
            true, store().settings().includeAppContext,
            [this](bool on) { store().update([on](MurvelSettings& m) { m.includeAppContext = on; }); });
        clipboard_ = Form::toggleRow(
            QStringLiteral("Use clipboard for context"),
            QStringLiteral(
                "When enabled, Murvel reads your clipboard when suggesting completions. Sensitive types such "
                "as passwords are ignored. Contents are processed locally on your computer and are never "
                "stored or logged."),
            true, store().settings().includeClipboard, [this](bool on) { store().setIncludeClipboard(on); });
        // The title and the empty subtitle are only starting values; refresh() fills in the text
        // that fits the access state before the row is shown.
        clipboardWarning_ = new Form::SettingsRow(
            QStringLiteral("Clipboard permission"), QString(), false,
            Form::secondaryButton(QStringLiteral("Open Settings…"), [this] { store().openClipboardSettings(); }));
        clipboardWarning_->setObjectName(QStringLiteral("clipboardWarning"));
        first_->addRow(appContext_);
        first_->addRow(clipboard_);
        first_->addRow(clipboardWarning_);
        column->addWidget(first_);

        auto* second = new Form::SettingsGroup;
        screen_ = Form::toggleRow(
            QStringLiteral("Use screenshots for context"),
            QStringLiteral("When enabled, Murvel reads your screen to understand the surrounding context and provide "
                           "more relevant completions. Screen contents are processed locally on your computer and are "
                           "never stored or sent anywhere."),
            true, store().settings().includeScreenText,
            [this](bool on) { store().update([on](MurvelSettings& m) { m.includeScreenText = on; }); });
        screenWarning_ = new Form::SettingsRow(
            QStringLiteral("X11 window capture"),
            QStringLiteral("Reading your screen needs an X11 session: Wayland does not let Murvel capture other "
                           "windows. Screen contents are processed locally on your computer and are never stored or "
                           "sent anywhere."),
            false, Form::secondaryButton(QStringLiteral("Open Settings…"), [this] {
                // The callback is optional: when none is set, the click does nothing.
                if (store().onOpenScreenRecording) store().onOpenScreenRecording();
            }));
        screenWarning_->setObjectName(QStringLiteral("screenWarning"));
        second->addRow(screen_);
        second->addRow(screenWarning_);
        column->addWidget(second);
        // Both calls come before refresh(), so that its first reading of the access states follows
        // them. The rows must exist by this point: should either call notify the pane,
        // storeChanged() would go straight to refresh(), which uses them.
        store().refreshPermissions();
        store().primeClipboardAccessIfNeeded();
        refresh();
    }

protected:
    // The property is ignored on purpose of correctness: the view depends on clipboard access and
    // screen permission as well as on the settings, so filtering for settings alone could leave a
    // warning out of date.
    void storeChanged(SettingsStore::Property) override { refresh(); }

private:
    void refresh() {
        const MurvelSettings& m = store().settings();
        Form::setSwitch(Form::switchOf(appContext_), m.includeAppContext);
        Form::setSwitch(Form::switchOf(clipboard_), m.includeClipboard);
        Form::setSwitch(Form::switchOf(screen_), m.includeScreenText);
        const ClipboardAccessState access = store().clipboardAccess();
        // With the clipboard switched off no warning shows, whatever the access state; with it on,
        // the access state decides.
        const bool clipboardPrompt = m.includeClipboard && ClipboardAccess::showsSettingsWarning(access);
        clipboardWarning_->setVisible(clipboardPrompt);
        // A row draws its separator only above a row that follows it: never at the card's bottom edge.
        clipboard_->setShowsSeparator(clipboardPrompt);
        // A hidden row keeps its old text, which nobody sees. The value_or() fallbacks cover an
        // access state without words of its own: the title then reads "Clipboard permission" and
        // the subtitle is empty.
        if (clipboardPrompt) {
            clipboardWarning_->titleLabel()->setText(
                qs(ClipboardAccess::settingsWarningTitle(access).value_or("Clipboard permission")));
            clipboardWarning_->setSubtitle(qs(ClipboardAccess::settingsWarningMessage(access).value_or("")));
        }
        // Of the four combinations only one shows the warning: screen text switched on while
        // capture is not available. The same flag drives the separator, so the two must change
        // together.
        const bool screenPrompt = m.includeScreenText && !store().hasScreenRecording();
        screenWarning_->setVisible(screenPrompt);
        screen_->setShowsSeparator(screenPrompt);
    }

    Form::SettingsGroup* first_;
    // Set once in the constructor. Rows are hidden rather than removed, so refresh() can use these
    // pointers without null checks.
    Form::SettingsRow* appContext_;
    Form::SettingsRow* clipboard_;
    Form::SettingsRow* clipboardWarning_;
    Form::SettingsRow* screen_;
    Form::SettingsRow* screenWarning_;
};

}  // namespace

// Callers see only a StorePane, as the class is local to this source. It has no parent yet, so the
// caller takes charge of it.
StorePane* makeContextPane(SettingsStore& store) {
    return new ContextPane(store);
}

}  // namespace murvel
