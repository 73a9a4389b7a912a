/*
 * Shows which permissions are granted and offers a button for those that are not. The constructor
 * lays out the rows without accessories; refresh() then reads the store's flags and swaps a row
 * for a new one when its state differs from what is shown. Later permission changes arrive through
 * storeChanged() and take the same path. The window's tick drives the polling while this pane is
 * selected.
 */
#include "MurvelBase/DesktopSession.hpp"
#include "SettingsUI/FormControls.hpp"
#include "SettingsUI/Icons.hpp"
#include "SettingsUI/Panes.hpp"

#include <QHBoxLayout>

namespace murvel {

namespace {

class SetupPane final : public StorePane {
public:
    explicit SetupPane(SettingsStore& s) : StorePane(s) {
        setObjectName(QStringLiteral("setupPane"));
        QVBoxLayout* column = Form::paneColumn(this, 22);
        column->addWidget(Form::label(
            QStringLiteral(
                "Two permissions and you're set. Everything runs on-device — Murvel never sends what you type "
                "anywhere."),
            13, true, true));
        auto* required = new Form::SettingsGroup;
        // The last argument asks for a separator, here the line between this row and the next.
        accessibility_ = new Form::SettingsRow(
            QStringLiteral("Accessibility"),
            QStringLiteral("Lets Murvel read the text around your caret and insert accepted suggestions."), true);
        // On Wayland the input-method daemon names a field's client only as
        // the focus arrives.
        input_ = new Form::SettingsRow(
            QStringLiteral("IBus engine"),
            DesktopSession::isWayland()
                ? QStringLiteral("Lets Murvel watch for keystrokes so it can suggest and accept with Tab. A field "
                                 "that already had the focus when Murvel started gets suggestions from the next "
                                 "focus change.")
                : QStringLiteral("Lets Murvel watch for keystrokes so it can suggest and accept with Tab."),
            false);
        required->addRow(accessibility_);
        required->addRow(input_);
        column->addWidget(required);
        auto* optional = new Form::SettingsGroup(QStringLiteral("Optional"));
        screen_ = new Form::SettingsRow(
            QStringLiteral("X11 window capture"),
            DesktopSession::isWayland()
                ? QStringLiteral("Not available on Wayland: no application may read other windows there, so "
                                 "screenshot context needs an X11 session.")
                : QStringLiteral("Used only if you turn on screenshot context. Screenshots are processed on this "
                                 "computer and never stored."),
            false);
        optional->addRow(screen_);
        column->addWidget(optional);
        auto* line = new QHBoxLayout;
        line->setSpacing(10);
        // The callback is looked up at the click, so it may be set after the pane is built; an
        // empty one makes the click do nothing.
        tryIt_ = Form::prominentButton(QStringLiteral("Try it in a Text Editor"), [this] {
            if (store().onOpenTextEdit) store().onOpenTextEdit();
        });
        tryIt_->setObjectName(QStringLiteral("tryTextEditor"));
        line->addWidget(tryIt_);
        line->addStretch();
        column->addLayout(line);
        // A change found here may already call storeChanged(), so the rows and the button must
        // exist by now. When nothing changed no call comes, and refresh() still has to give the
        // rows their first accessories.
        store().refreshPermissions();
        refresh();
    }

protected:
    void storeChanged(SettingsStore::Property property) override {
        if (property == SettingsStore::Property::permissions) refresh();
    }

private:
    // Puts a green check or a settings button on the row. The row pointer is taken by reference
    // because the row is replaced, and the action is a pointer to a store member, so one method
    // serves the three permissions.
    void setGranted(Form::SettingsRow*& row, bool granted, std::function<void()> SettingsStore::*action,
                    bool& shownGranted, bool& built) {
        // Both flags start false, so without built a permission that is missing from the start
        // would look already shown and its row would get no button. Later, an unchanged state
        // leaves the row and its button alone.
        if (built && shownGranted == granted) return;
        built = true;
        shownGranted = granted;
        QWidget* accessory;
        if (granted) {
            auto* mark = new QLabel;
            mark->setPixmap(
                Icons::glyph(Icons::Symbol::checkCircle, QColor(0x34, 0xc7, 0x59), 16, devicePixelRatioF()));
            mark->setObjectName(QStringLiteral("granted"));
            accessory = mark;
        } else {
            accessory = Form::secondaryButton(QStringLiteral("Open Settings…"), [this, action] {
                if (store().*action) (store().*action)();
            });
        }
        // Rows are rebuilt with their new accessory in place.
        auto* layout = row->parentWidget()->layout();
        // The texts and the separator come from the old row, which keeps the Wayland wording
        // without choosing it again.
        auto* replacement = new Form::SettingsRow(row->titleLabel()->text(), row->subtitleLabel()->text(),
                                                  row->showsSeparator(), accessory);
        // replaceWidget() hands back the layout item of the old row, which the caller must delete;
        // the row widget itself is not deleted by it.
        delete layout->replaceWidget(row, replacement);
        // Deleted later, not at once: this may run inside a click on the row's own button.
        row->deleteLater();
        row = replacement;
    }

    void refresh() {
        setGranted(accessibility_, store().hasAccessibility(), &SettingsStore::onOpenAccessibility, a_, aBuilt_);
        setGranted(input_, store().hasInputMonitoring(), &SettingsStore::onOpenInputMonitoring, i_, iBuilt_);
        // Nothing a user opens grants it on Wayland: no button that leads nowhere.
        if (!DesktopSession::isWayland())
            setGranted(screen_, store().hasScreenRecording(), &SettingsStore::onOpenScreenRecording, s_, sBuilt_);
        // Window capture is optional and does not hold the button back.
        tryIt_->setEnabled(store().hasAccessibility() && store().hasInputMonitoring());
    }

    Form::SettingsRow* accessibility_;
    Form::SettingsRow* input_;
    Form::SettingsRow* screen_;
    QPushButton* tryIt_;
    // For each row, the state last shown and whether an accessory was ever built; see
    // setGranted().
    bool a_ = false, i_ = false, s_ = false, aBuilt_ = false, iBuilt_ = false, sBuilt_ = false;
};

}  // namespace

// The pane is made without a parent; the caller's layout has to adopt it.
StorePane* makeSetupPane(SettingsStore& store) {
    return new SetupPane(store);
}

}  // namespace murvel
