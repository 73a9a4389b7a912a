/*
 * Lays out the general settings pane and keeps it in step with the SettingsStore. A user's change
 * runs a callback that writes to the store; a change in the store arrives through storeChanged(),
 * and refresh() then copies the current values into the controls. The constructor creates all the
 * rows and menus first and calls refresh() last, because that method uses each stored pointer.
 * Switches are updated through setSwitch(), so showing a value does not write it back.
 */
#include "MurvelCore/CompletionLength.hpp"
#include "SettingsUI/FormControls.hpp"
#include "SettingsUI/Icons.hpp"
#include "SettingsUI/Panes.hpp"

#include <QHBoxLayout>
#include <QMenu>

namespace murvel {

namespace {

// Sets both the content and the order of the length menu; a length left out here cannot be picked.
constexpr CompletionLength kLengths[] = {CompletionLength::short_, CompletionLength::medium, CompletionLength::long_,
                                         CompletionLength::veryLong, CompletionLength::ultraLong};

// Keeps pointers just to the controls that refresh() updates. Qt's parent tree owns them once
// their groups are in the column, so the pane deletes nothing itself.
class GeneralPane final : public StorePane {
public:
    explicit GeneralPane(SettingsStore& s) : StorePane(s) {
        setObjectName(QStringLiteral("generalPane"));
        QVBoxLayout* column = Form::paneColumn(this, 22);

        auto* first = new Form::SettingsGroup;
        // Launching at login has its own getter and setter in the store instead of a field in
        // MurvelSettings, and it can come with a message, which refresh() shows below the row.
        launch_ = Form::toggleRow(QStringLiteral("Launch automatically at login"), std::nullopt, true,
                                  store().launchAtLogin(), [this](bool on) { store().setLaunchAtLogin(on); });
        // The switches for plain settings share one pattern: the callback gives update() a small
        // function that changes a single field. The pane therefore holds no copy of the settings
        // that could overwrite other fields with old values.
        statusItem_ = Form::toggleRow(
            QStringLiteral("Show panel icon"),
            QStringLiteral("Display the Murvel icon in the panel for quick access to settings and statistics. If you "
                           "hide it, open Murvel from your application launcher to get back here."),
            true, store().settings().statusItemVisible,
            [this](bool on) { store().update([on](MurvelSettings& m) { m.statusItemVisible = on; }); });
        accessory_ = Form::toggleRow(
            QStringLiteral("Show accessory button"),
            QStringLiteral("Display a floating button that provides quick access to Murvel's menu when working in text "
                           "fields."),
            false, store().settings().accessoryButtonVisible,
            [this](bool on) { store().update([on](MurvelSettings& m) { m.accessoryButtonVisible = on; }); });
        first->addRow(launch_);
        first->addRow(statusItem_);
        first->addRow(accessory_);
        column->addWidget(first);

        auto* ai = new Form::SettingsGroup(QStringLiteral("AI Settings"));
        // Created without text or entries; refresh() supplies both.
        modelMenu_ = new Form::MenuButton(QString());
        modelMenu_->setObjectName(QStringLiteral("modelMenu"));
        // setMenu() does not take ownership, so the menu is made a child of its button to be
        // deleted with it.
        modelMenu_->setMenu(new QMenu(modelMenu_));
        auto* footer = new QWidget;
        auto* footerLine = new QHBoxLayout(footer);
        footerLine->setContentsMargins(0, 4, 0, 0);
        footerLine->setSpacing(5);
        auto* star = new QLabel;
        star->setPixmap(Icons::glyph(Icons::Symbol::star, QColor(0xff, 0xcc, 0x00), 10, devicePixelRatioF()));
        footerLine->addWidget(star);
        footerLine->addWidget(
            Form::label(QStringLiteral("Recommended for your system: ") + qs(store().recommended().displayName), 11,
                        true, true, QFont::Medium),
            1);
        // The subtitle starts empty because its wording depends on whether the model is pinned,
        // which refresh() checks.
        model_ = new Form::SettingsRow(QStringLiteral("AI model"), QString(), true, modelMenu_, footer);
        ai->addRow(model_);
        ai->addRow(new Form::SettingsRow(
            QStringLiteral("Model files"), QStringLiteral("Open the folder containing downloaded models."), false,
            Form::secondaryButton(QStringLiteral("Show in Files"), [this] { store().revealModels(); })));
        column->addWidget(ai);

        auto* completion = new Form::SettingsGroup(QStringLiteral("Completion Settings"));
        enabled_ = Form::toggleRow(
            QStringLiteral("Enable completions by default"),
            QStringLiteral("When disabled, completions are turned off for all apps. You can still pause from the panel "
                           "icon."),
            true, store().settings().enabled,
            [this](bool on) { store().update([on](MurvelSettings& m) { m.enabled = on; }); });
        lengthMenu_ = new Form::MenuButton(QString());
        lengthMenu_->setObjectName(QStringLiteral("lengthMenu"));
        lengthMenu_->setMenu(new QMenu(lengthMenu_));
        completion->addRow(enabled_);
        // No separator here, because the advice below belongs to this row and should read as part
        // of it.
        completion->addRow(new Form::SettingsRow(QStringLiteral("Maximum completion length"),
                                                 QStringLiteral("Controls how long generated completions can be."),
                                                 false, lengthMenu_));
        completion->addRow(Form::advice(QString::fromUtf8(
            "We recommend sticking with a medium length: Longer completions are slower to generate, disrupting your "
            "typing flow. In addition, longer completions are more likely to deviate from your intent, although parts "
            "of them can be \u201Csalvaged\u201D using the single-word completion shortcut (Tab).")));
        column->addWidget(completion);

        auto* autocorrect = new Form::SettingsGroup(QStringLiteral("Autocorrect"));
        typo_ = Form::toggleRow(
            QStringLiteral("Don't show completions when typo suspected"),
            QStringLiteral(
                "Hides the completion when Murvel suspects a typo in the word you're currently typing. It only "
                "ever looks at the current word and may occasionally miss or misjudge a typo. It is not a "
                "substitute for a full spell-checker."),
            false, store().settings().suppressOnSuspectedTypo,
            [this](bool on) { store().update([on](MurvelSettings& m) { m.suppressOnSuspectedTypo = on; }); });
        autocorrect->addRow(typo_);
        column->addWidget(autocorrect);
        // Must stay last: the row and menu pointers have no initial values, so an earlier call
        // would follow unset ones.
        refresh();
    }

    // The title comes from the selected model either way; the prefix only tells who chose it. For
    // a title "Model A" the button reads "Automatic — Model A" in automatic mode and "Model A"
    // otherwise.
    static QString modelMenuLabel(const SettingsStore& s) {
        const QString title = qs(SettingsStore::modelMenuTitle(s.selectedModel()));
        return s.isAutomaticModel() ? QString::fromUtf8("Automatic \u2014 ") + title : title;
    }

protected:
    // Which property changed does not matter: the whole pane is refreshed, so a new control only
    // has to be added to refresh().
    void storeChanged(SettingsStore::Property) override { refresh(); }

private:
    void refresh() {
        const MurvelSettings& m = store().settings();
        Form::setSwitch(Form::switchOf(launch_), store().launchAtLogin());
        if (store().launchAtLoginMessage()) {
            // A new label is made on each refresh while there is a message, and setFooter()
            // disposes of the one before. When the message is gone, the branch below removes the
            // last label.
            QLabel* message = Form::label(qs(*store().launchAtLoginMessage()), 11, true, true);
            message->setObjectName(QStringLiteral("launchMessage"));
            message->setContentsMargins(0, 2, 0, 0);
            launch_->setFooter(message);
        } else if (launch_->footer()) {
            launch_->setFooter(nullptr);
        }
        Form::setSwitch(Form::switchOf(statusItem_), m.statusItemVisible);
        Form::setSwitch(Form::switchOf(accessory_), m.accessoryButtonVisible);
        Form::setSwitch(Form::switchOf(enabled_), m.enabled);
        Form::setSwitch(Form::switchOf(typo_), m.suppressOnSuspectedTypo);

        const bool pinned = store().modelPickerDisabled();
        // While the environment variable fixes the model, the subtitle gives the reason and both
        // the button and its entries are disabled, so the choice can be read but not changed.
        model_->setSubtitle(pinned ? QStringLiteral("Pinned by the MURVEL_MODEL_ID environment variable.")
                                   : QStringLiteral("Select the model used for completions."));
        modelMenu_->setLabel(modelMenuLabel(store()));
        modelMenu_->setEnabled(!pinned);
        QMenu* menu = modelMenu_->menu();
        // clear() deletes the actions the menu owns, and their connections go with them, so
        // rebuilding leaves no doubled entries or handlers.
        menu->clear();
        // Names the recommended model even while another one is selected, so the user sees what
        // automatic mode would use.
        QAction* automatic = menu->addAction(QString::fromUtf8("Automatic \u2014 ") +
                                             qs(SettingsStore::modelMenuTitle(store().recommended())));
        automatic->setCheckable(true);
        automatic->setChecked(store().isAutomaticModel());
        automatic->setEnabled(!pinned);
        connect(automatic, &QAction::triggered, this, [this] { store().selectAutomaticModel(); });
        menu->addSeparator();
        for (const ModelChoice& choice : store().catalog()) {
            QAction* item = menu->addAction(qs(SettingsStore::modelMenuTitle(choice)));
            item->setCheckable(true);
            // The tick compares stored ids, while the button's label is taken from
            // selectedModel().
            item->setChecked(m.selectedModelID == choice.id);
            item->setEnabled(!pinned);
            item->setData(qs(choice.id));
            // Captures the choice by value: the loop variable is only a reference, and the handler
            // runs long after the loop has ended.
            connect(item, &QAction::triggered, this, [this, choice] { store().selectModel(choice); });
        }

        lengthMenu_->setLabel(qs(std::string(menuTitle(m.completionLength))));
        QMenu* lengths = lengthMenu_->menu();
        lengths->clear();
        for (CompletionLength length : kLengths) {
            QAction* item = lengths->addAction(qs(std::string(menuTitle(length))));
            item->setCheckable(true);
            // Clicking a checkable action flips its own tick, so the tick is set from the stored
            // length on each rebuild, which leaves just the current length marked.
            item->setChecked(length == m.completionLength);
            connect(item, &QAction::triggered, this,
                    [this, length] { store().update([length](MurvelSettings& v) { v.completionLength = length; }); });
        }
    }

    Form::SettingsRow* launch_;
    Form::SettingsRow* statusItem_;
    Form::SettingsRow* accessory_;
    Form::SettingsRow* model_;
    Form::SettingsRow* enabled_;
    Form::SettingsRow* typo_;
    Form::MenuButton* modelMenu_;
    Form::MenuButton* lengthMenu_;
};

}  // namespace

// The pane is returned without a parent, so the caller has to place it in a widget or delete it.
// The store must outlive it, as the callbacks and refresh() go on using it.
StorePane* makeGeneralPane(SettingsStore& store) {
    return new GeneralPane(store);
}

}  // namespace murvel
