/*
 * Drives the settings panes and controls offscreen as a user would, by clicking switches,
 * triggering menu entries and typing keys, and then checks the store, the saved record and the
 * visible text. Control runs both ways: a widget writes through the store, and a change made on
 * the store directly has to show up in a pane that is already open. The application object must
 * exist before the first widget, so the fixture creates it ahead of everything else. Panes and
 * windows are locals of the tests and are therefore gone before the fixture releases the store
 * they refer to.
 */
#include "SettingsUI/FormControls.hpp"
#include "SettingsUI/Panes.hpp"
#include "SettingsUI/PersonaPromptEditor.hpp"
#include "SettingsUI/SettingsWindow.hpp"
#include "SettingsUI/ShortcutRecorder.hpp"
#include "SettingsUI/VoiceEditorSheet.hpp"
#include "TestApp.hpp"

#include "MurvelCore/KeyCodeTable.hpp"
#include "MurvelCore/ModelCatalog.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

namespace murvel {
namespace {

// The first call creates the application and later calls return the same one, so calling it again
// costs nothing.
QApplication& app() {
    return testApp();
}

// A login item that cannot be registered: the status never changes and registering returns an
// error text, so a test can watch the switch fall back.
class NoLoginItem final : public LoginItemService {
public:
    LoginItemStatus status() const override { return LoginItemStatus::notRegistered; }
    std::optional<std::string> registerItem() override { return "Could not write the autostart entry."; }
    std::optional<std::string> unregisterItem() override { return std::nullopt; }
};

// A row's separator stays inside the card: inset from both edges like the text.
TEST(FormControls, ARowSeparatorIsInsetFromBothEdges) {
    app();
    Form::SettingsRow row(QStringLiteral("Title"), std::nullopt, true);
    // A fixed width, so that 150 lies well inside the row and 5 pixels from either side lies in
    // the inset.
    row.resize(300, 40);
    const QImage image = row.grab().toImage();
    // The bottom line of pixels, where the separator runs.
    const int y = image.height() - 1;
    // A pixel counts as separator when it is not transparent and differs from the one at x = 0,
    // which stands for the bare background because the separator must not reach the edge.
    const auto drawn = [&](int x) { return qAlpha(image.pixel(x, y)) != 0 && image.pixel(x, y) != image.pixel(x, 0); };
    EXPECT_TRUE(drawn(150));
    EXPECT_FALSE(drawn(5));
    EXPECT_FALSE(drawn(image.width() - 5));
}

// A store over in-memory defaults, with permissions read from plain fields. An open pane follows a
// changed field once the test calls store->refreshPermissions().
struct UI : ::testing::Test {
    InMemoryUserDefaults defaults;
    bool accessibility = false, input = false, screen = false;
    ClipboardAccessState clipboard = ClipboardAccessState::unrestricted;
    std::unique_ptr<SettingsStore> store;

    void SetUp() override {
        // Qt aborts the process when a widget is constructed without an application object.
        app();
        SettingsStore::Options o;
        o.defaults = &defaults;
        o.physicalMemoryBytes = 8ull << 30;
        // Drops what Options took from the process environment; a model pinned on the machine
        // running the tests would otherwise disable the model picker.
        o.environmentModelID.reset();
        o.services.hasAccessibility = [this] { return accessibility; };
        o.services.hasInputMonitoring = [this] { return input; };
        o.services.hasScreenRecording = [this] { return screen; };
        o.services.clipboardAccessState = [this] { return clipboard; };
        o.services.installedApplications = [] {
            return std::vector<DesktopAppIds::Entry>{{.id = "org.gnome.TextEditor", .name = "Text Editor"}};
        };
        o.services.loginItem = std::make_shared<NoLoginItem>();
        store = std::make_unique<SettingsStore>(std::move(o));
    }

    void TearDown() override {
        store.reset();
        // Widgets released with deleteLater() wait for an event loop, and the tests do not run
        // one. Delivering the pending deletes by hand keeps such widgets from outliving their
        // test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Collects the texts of the T widgets that would show if `root` were shown. isVisibleTo()
    // works for a pane that was never put on screen, where isVisible() is false throughout.
    template <typename T>
    static std::vector<QString> texts(QWidget* root) {
        std::vector<QString> out;
        for (T* w : root->findChildren<T*>()) {
            if (w->isVisibleTo(root)) out.push_back(w->text());
        }
        return out;
    }
    // Compares whole texts, and looks only at visible labels and push buttons.
    static bool hasText(QWidget* root, const QString& text) {
        for (const QString& t : texts<QLabel>(root)) {
            if (t == text) return true;
        }
        for (const QString& t : texts<QPushButton>(root)) {
            if (t == text) return true;
        }
        return false;
    }
    // Returns the first visible match in child order, which decides between buttons with the same
    // caption, or null if there is none.
    static QPushButton* button(QWidget* root, const QString& text) {
        for (QPushButton* b : root->findChildren<QPushButton*>()) {
            if (b->text() == text && b->isVisibleTo(root)) return b;
        }
        return nullptr;
    }
};

TEST_F(UI, WindowShowsEveryPaneInSidebarOrder) {
    SettingsWindowController controller(*store);
    controller.show();
    SettingsWindow* window = controller.window();
    EXPECT_EQ(window->windowTitle(), "Settings");
    EXPECT_EQ(window->size(), QSize(820, 560));
    std::vector<QString> titles;
    for (int i = 0; i < window->sidebar()->count(); ++i) {
        // Items without flags can be neither selected nor clicked, so they are not panes and are
        // left out of the comparison.
        if (window->sidebar()->item(i)->flags() != Qt::NoItemFlags)
            titles.push_back(window->sidebar()->item(i)->text());
    }
    EXPECT_EQ(titles, (std::vector<QString>{"Setup", "General", "Context", "Personalization", "Shortcuts",
                                            "App Settings", "Statistics", "About"}));
    // show() was called without a pane, so the window opens on the one the store starts with.
    EXPECT_EQ(window->currentPane()->objectName(), "generalPane");
    const char* names[] = {"setupPane",     "generalPane", "contextPane",    "personalizationPane",
                           "shortcutsPane", "appsPane",    "statisticsPane", "aboutPane"};
    for (std::size_t i = 0; i < 8; ++i) {
        controller.show(SettingsPanes::all[i]);
        EXPECT_EQ(window->currentPane()->objectName(), names[i]);
        EXPECT_EQ(controller.window(), window);  // one window, reused
    }
    // The loop ended on the About pane, where the version is shown with the build number in
    // brackets.
    EXPECT_TRUE(hasText(window->currentPane(), "Version " + QString::fromStdString(store->version()) + " (1)"));
}

TEST_F(UI, SetupPaneFollowsThePermissions) {
    // The store was built in SetUp() while this was still false, yet the new pane has to show the
    // permission as granted without a refresh by the test.
    accessibility = true;
    std::unique_ptr<StorePane> pane(makeSetupPane(*store));
    QPushButton* tryIt = pane->findChild<QPushButton*>("tryTextEditor");
    // Needs accessibility and input monitoring together. Screen recording stays off throughout and
    // does not hold the button back.
    EXPECT_FALSE(tryIt->isEnabled());
    EXPECT_EQ(pane->findChildren<QLabel*>("granted").size(), 1);
    int opened = 0;
    store->onOpenInputMonitoring = [&] { ++opened; };
    button(pane.get(), "Open Settings…")->click();  // the first is Input Monitoring's
    EXPECT_EQ(opened, 1);
    input = true;
    store->refreshPermissions();
    EXPECT_TRUE(tryIt->isEnabled());
    // One label for each permission granted so far, accessibility and input monitoring.
    EXPECT_EQ(pane->findChildren<QLabel*>("granted").size(), 2);
    EXPECT_TRUE(hasText(pane.get(), "OPTIONAL"));
}

TEST_F(UI, GeneralPaneTogglesAndMenusPersist) {
    std::unique_ptr<StorePane> pane(makeGeneralPane(*store));
    auto switches = pane->findChildren<Form::SwitchButton*>();
    // The switches are addressed by position below, so a switch added to this pane has to be
    // reflected in these indices.
    ASSERT_EQ(switches.size(), 5);
    EXPECT_TRUE(hasText(pane.get(), "Show panel icon"));
    switches[1]->click();  // Show panel icon
    EXPECT_FALSE(MurvelSettings::load(defaults).statusItemVisible);
    switches[0]->click();  // launch at login fails here: the message shows and the switch stays off
    // click() flips the switch before the registration fails. It is off again because it follows
    // the store's launch-at-login state, which stayed false.
    EXPECT_FALSE(switches[0]->isChecked());
    EXPECT_TRUE(hasText(pane.get(), "Could not write the autostart entry."));

    auto* modelMenu = pane->findChild<Form::MenuButton*>("modelMenu");
    EXPECT_TRUE(modelMenu->text().startsWith(QString::fromUtf8("Automatic \u2014 ")));
    // The last entry is the last model of the catalog, so the menu keeps the catalog's order.
    modelMenu->menu()->actions().back()->trigger();
    EXPECT_EQ(MurvelSettings::load(defaults).selectedModelID, ModelCatalog::all().back().id);
    EXPECT_EQ(modelMenu->text(), QString::fromStdString(SettingsStore::modelMenuTitle(ModelCatalog::all().back())));

    auto* lengthMenu = pane->findChild<Form::MenuButton*>("lengthMenu");
    EXPECT_EQ(lengthMenu->text(), QString::fromUtf8("Medium (~ 2 \u2013 4 words)"));
    // The fourth length, Very Long. Triggering the action directly leaves the menu closed.
    lengthMenu->menu()->actions().at(3)->trigger();
    EXPECT_EQ(MurvelSettings::load(defaults).completionLength, CompletionLength::veryLong);
    EXPECT_EQ(lengthMenu->text(), QString::fromUtf8("Very Long (~ 7 \u2013 10 words)"));
    // Exactly the entry named on the button is checked, so the earlier choice has to lose its
    // mark.
    for (QAction* a : lengthMenu->menu()->actions()) EXPECT_EQ(a->isChecked(), a->text() == lengthMenu->text());
}

TEST_F(UI, ContextPanePermissionRows) {
    clipboard = ClipboardAccessState::denied;
    // The store read the clipboard state in SetUp(), when it was still unrestricted.
    store->refreshPermissions();
    std::unique_ptr<StorePane> pane(makeContextPane(*store));
    auto* clipboardRow = pane->findChild<Form::SettingsRow*>("clipboardWarning");
    auto* screenRow = pane->findChild<Form::SettingsRow*>("screenWarning");
    // Access is denied already, but the warning needs the option to be on as well.
    EXPECT_FALSE(clipboardRow->isVisibleTo(pane.get()));
    auto switches = pane->findChildren<Form::SwitchButton*>();
    switches[1]->click();  // clipboard on, access denied
    EXPECT_TRUE(clipboardRow->isVisibleTo(pane.get()));
    EXPECT_EQ(clipboardRow->titleLabel()->text(), "Clipboard permission");
    switches[2]->click();  // screenshots on without permission
    EXPECT_TRUE(screenRow->isVisibleTo(pane.get()));
    // Granting the permission takes the warning away and leaves the option on and saved.
    screen = true;
    store->refreshPermissions();
    EXPECT_FALSE(screenRow->isVisibleTo(pane.get()));
    EXPECT_TRUE(MurvelSettings::load(defaults).includeScreenText);
}

// A row's separator is drawn along its bottom edge: a row followed by another visible row in its card
// shows one, the card's last visible row none (it would run along the card's rounded edge).
void expectSeparatorsOnlyBetweenRows(QWidget* pane, const std::string& state) {
    for (auto* group : pane->findChildren<Form::SettingsGroup*>()) {
        std::vector<Form::SettingsRow*> rows;
        // Walks the layout because it holds the rows in the order they are shown, which decides
        // which one is last.
        QLayout* layout = group->box()->layout();
        for (int i = 0; i < layout->count(); ++i) {
            auto* row = qobject_cast<Form::SettingsRow*>(layout->itemAt(i)->widget());
            // The cast gives null for other kinds of widget and for layout items without a widget,
            // such as spacers. Hidden rows are skipped, since the last visible row is the one that
            // counts.
            if (row && row->isVisibleTo(pane)) rows.push_back(row);
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // With three visible rows the expected values are true, true, false. A single row
            // shows no separator.
            EXPECT_EQ(rows[i]->showsSeparator(), i + 1 < rows.size())
                << state << ": \"" << rows[i]->titleLabel()->text().toStdString() << "\"";
        }
    }
}

TEST_F(UI, CardsDrawSeparatorsOnlyBetweenRows) {
    for (SettingsPane kind : SettingsPanes::all) {
        std::unique_ptr<StorePane> pane(makePane(kind, *store));
        expectSeparatorsOnlyBetweenRows(pane.get(), std::string(SettingsPanes::id(kind)));
    }
    // The context pane's permission rows come and go under their switches.
    clipboard = ClipboardAccessState::denied;
    store->refreshPermissions();
    std::unique_ptr<StorePane> pane(makeContextPane(*store));
    auto switches = pane->findChildren<Form::SwitchButton*>();
    // The first round turns both options on and brings the warning rows in; the second turns them
    // off and removes them. The separators have to be worked out again each time.
    for (int flips = 0; flips < 2; ++flips) {
        switches[1]->click();
        switches[2]->click();
        expectSeparatorsOnlyBetweenRows(pane.get(), "context, flipped " + std::to_string(flips + 1));
    }
}

TEST_F(UI, PersonalizationPaneSavesAndRefusesStaleDrafts) {
    // Saved before the pane is built, so the editor opens on this text and takes it as the base of
    // later drafts.
    store->savePersonaPrompt("Stored.");
    std::unique_ptr<StorePane> pane(makePersonalizationPane(*store));
    auto* editor = pane->findChild<PersonaPromptEditor*>();
    QPushButton* save = button(pane.get(), "Save");
    EXPECT_FALSE(save->isEnabled());
    editor->editor()->setPlainText("Stored.\n\n  ");  // only normalisable differences
    EXPECT_FALSE(save->isEnabled());
    // Each \r\n becomes one line break and the run of three shrinks to two, which gives
    // "Mine\n\nnew".
    editor->editor()->setPlainText("Mine\r\n\r\n\r\nnew");
    EXPECT_TRUE(save->isEnabled());
    // Changes the stored value underneath the open draft. The typed text stays in the editor, but
    // its base is now out of date.
    store->savePersonaPrompt("Written elsewhere.");
    save->click();  // stale: the newer value stays
    EXPECT_EQ(store->settings().personaPrompt, "Written elsewhere.");
    EXPECT_TRUE(pane->findChild<QLabel*>("personaConflict")->isVisibleTo(pane.get()));
    save->click();  // the second press replaces it knowingly
    EXPECT_EQ(store->settings().personaPrompt, "Mine\n\nnew");
    EXPECT_EQ(editor->text(), "Mine\n\nnew");
    EXPECT_FALSE(save->isEnabled());
    // Counted on the normalised text: 4 for "Mine", 2 line breaks and 3 for "new".
    EXPECT_EQ(editor->counter()->text(), "9 characters");

    // Answers the confirmation with yes, so that no dialog has to be operated. It is set outside
    // the pane and the fixture, and therefore is not undone when they go.
    personalizationWipeConfirmation() = [](QWidget*) { return true; };
    store->onWipePersonalization = [] { return false; };
    button(pane.get(), "Delete All Collected Inputs…")->click();
    EXPECT_EQ(pane->findChild<QLabel*>("wipeMessage")->text(), SettingsStore::wipeNothingMessage);
    EXPECT_EQ(store->settings().personaPrompt, "Mine\n\nnew");
}

TEST_F(UI, EditorCountsGraphemes) {
    EXPECT_EQ(PersonaPromptEditor::characterCount(""), 0);
    // An e with a combining accent, a space, a thumb with a skin tone and a line break make 4.
    // QString::size() would give 8, since the accent is a unit of its own and the two emoji code
    // points take two units each.
    EXPECT_EQ(PersonaPromptEditor::characterCount(QString::fromUtf8("e\u0301 \U0001F44D\U0001F3FD\n")), 4);
}

// handle() returns whether the recorder consumed the key. Idle, it lets keys pass; while recording
// it takes refused keys too, so that they do not act elsewhere.
TEST_F(UI, ShortcutRecorderRules) {
    ShortcutRecorder recorder;
    int beeps = 0;
    std::vector<std::optional<KeystrokeShortcut>> reported;
    recorder.beep = [&] { ++beeps; };
    recorder.onChange = [&](std::optional<KeystrokeShortcut> v) { reported.push_back(v); };
    // Compared with their modifiers: plain Tab is refused below, while Shift+Tab is accepted.
    recorder.occupied = {KeystrokeShortcut::tab(), KeystrokeShortcut::escape()};
    EXPECT_EQ(recorder.label(), "Click to record");
    EXPECT_FALSE(recorder.handle(KeyCodeTable::tab, 0));  // idle: passes

    recorder.beginRecording();
    EXPECT_EQ(recorder.label(), "Type shortcut");
    // A modifier by itself is consumed without a beep and without ending the recording, because
    // the key it belongs to is still to come.
    EXPECT_TRUE(recorder.handle(56, EventFlags::shift));    // Shift alone
    EXPECT_TRUE(recorder.handle(KeyCodeTable::escape, 0));  // no value, Escape occupied: beep, goes on
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_TRUE(recorder.handle(KeyCodeTable::tab, 0));  // occupied
    EXPECT_EQ(beeps, 2);
    // Caps Lock is dropped before the shortcut is kept, so the result equals Shift+Tab.
    EXPECT_TRUE(recorder.handle(KeyCodeTable::tab, EventFlags::shift | EventFlags::capsLock));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(recorder.shortcut(), KeystrokeShortcut(KeyCodeTable::tab, EventFlags::shift));
    EXPECT_EQ(recorder.label(), "Shift+Tab");

    recorder.beginRecording();
    // With a value present Escape ends the recording and keeps that value, although Shift+Escape
    // is not among the occupied shortcuts.
    recorder.handle(KeyCodeTable::escape, EventFlags::shift);  // a value: cancel
    EXPECT_EQ(recorder.shortcut(), KeystrokeShortcut(KeyCodeTable::tab, EventFlags::shift));
    recorder.beginRecording();
    recorder.handle(KeyCodeTable::deleteBackward, EventFlags::command);  // clears an optional value
    EXPECT_EQ(recorder.shortcut(), std::nullopt);
    // Shift+Tab and the cleared value. Refused keys and the cancelled recording reported nothing.
    EXPECT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported.back(), std::nullopt);

    recorder.allowsEmpty = false;
    recorder.setShortcut(KeystrokeShortcut::tab());
    recorder.beginRecording();
    // Where a value is required, the delete key ends the recording and leaves the value in place.
    recorder.handle(KeyCodeTable::forwardDelete, 0);  // required: stays
    EXPECT_EQ(recorder.shortcut(), KeystrokeShortcut::tab());
    EXPECT_FALSE(recorder.isRecording());
}

TEST_F(UI, ShortcutsPaneRecordsThroughKeyEvents) {
    SettingsWindowController controller(*store);
    controller.show(SettingsPane::shortcuts);
    // Recorders are found by object name, which is the caption of their row.
    auto* force = controller.window()->findChild<ShortcutRecorder*>("Force a completion");
    ASSERT_NE(force, nullptr);
    int beeps = 0;
    force->beep = [&] { ++beeps; };
    // From here the keys arrive as Qt events, so the translation to the table's key codes is
    // tested along with the recorder.
    QTest::mouseClick(force, Qt::LeftButton);
    EXPECT_TRUE(force->isRecording());
    QTest::keyClick(force, Qt::Key_QuoteLeft);  // the key above Tab is taken by accept-entire
    EXPECT_EQ(beeps, 1);
    QTest::keyClick(force, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(store->settings().forceShortcut, KeystrokeShortcut(KeyCodeTable::space, EventFlags::control));
    EXPECT_EQ(MurvelSettings::load(defaults).forceShortcut, store->settings().forceShortcut);

    // A button in the accessibility tree, named by its row, its shortcut as its
    // description; pressing it there starts recording as a click does.
    QAccessibleInterface* reached = QAccessible::queryAccessibleInterface(force);
    ASSERT_NE(reached, nullptr);
    EXPECT_EQ(reached->role(), QAccessible::Button);
    EXPECT_EQ(reached->text(QAccessible::Name), QStringLiteral("Force a completion"));
    EXPECT_EQ(reached->text(QAccessible::Description), force->label());
    ASSERT_NE(reached->actionInterface(), nullptr);
    // Assistive technology presses the button through this interface and sends no mouse event.
    reached->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(force->isRecording());
    // Control+Space is set by now, so Escape cancels instead of meeting the rule for a recorder
    // without a value.
    QTest::keyClick(force, Qt::Key_Escape);
    EXPECT_FALSE(force->isRecording());

    auto* partial = controller.window()->findChild<ShortcutRecorder*>("Accept next word");
    QTest::mouseClick(partial, Qt::LeftButton);
    QTest::keyClick(partial, Qt::Key_Backspace);  // required: unchanged
    EXPECT_EQ(store->settings().acceptPartialShortcut, KeystrokeShortcut::tab());
    controller.window()->close();
}

TEST_F(UI, AppsPaneAndVoiceSheet) {
    std::unique_ptr<StorePane> pane(makeAppsPane(*store));
    // The object name carries the application's id, so the lookup does not depend on the order of
    // the rows.
    auto* toggle = pane->findChild<Form::SwitchButton*>("switch:org.gnome.TextEditor");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(toggle)->text(QAccessible::Name), QStringLiteral("Text Editor"));
    toggle->click();
    EXPECT_EQ(MurvelSettings::load(defaults).appEnabledOverrides.at("org.gnome.TextEditor"), false);

    // The row as the list would hand it over, with no voice yet; the sheet starts from that empty
    // text.
    SettingsAppRow row{"org.gnome.TextEditor", "Text Editor", false, "", ""};
    VoiceEditorSheet sheet(*store, row);
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
    EXPECT_FALSE(sheet.clearButton()->isEnabled());
    // Whitespace gives the clear button something to remove, but it normalises to the empty text
    // already stored, so there is nothing to save.
    sheet.editor()->editor()->setPlainText("  \n");
    EXPECT_TRUE(sheet.clearButton()->isEnabled());
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
    // Each lone \r counts as a line break and the trailing space is dropped.
    sheet.editor()->editor()->setPlainText("Plain\r\rand calm ");
    sheet.save();
    EXPECT_EQ(store->settings().appPersonaPrompts.at("org.gnome.TextEditor"), "Plain\n\nand calm");
    // Looked up only after the save, because reloading may replace the row widgets found earlier.
    auto* voice = pane->findChild<QPushButton*>("voice:org.gnome.TextEditor");  // the rows were reloaded
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(voice->text(), QString::fromUtf8("Voice \u2713"));

    VoiceEditorSheet stale(*store, row);
    // Saved after the second sheet was opened, which makes the draft typed there stale.
    store->saveAppPersonaPrompt("Newer", "org.gnome.TextEditor");
    stale.editor()->editor()->setPlainText("Old draft");
    stale.save();
    EXPECT_EQ(store->settings().appPersonaPrompts.at("org.gnome.TextEditor"), "Newer");
    EXPECT_TRUE(stale.conflictLabel()->isVisibleTo(&stale));
    // Clearing after the conflict was shown removes the stored voice, the newer text included.
    stale.clear();
    EXPECT_FALSE(store->settings().appPersonaPrompts.contains("org.gnome.TextEditor"));
}

TEST_F(UI, StatisticsPaneResets) {
    SessionStats live;
    live.noteRequest();
    store->onRefreshStats = [&] { return live; };
    store->onResetStats = [&] { live = SessionStats(); };
    std::unique_ptr<StorePane> pane(makeStatisticsPane(*store));
    auto* report = pane->findChild<QLabel*>("statisticsReport");
    // The pane fetches the figures while it is being built; the test asks for no refresh.
    EXPECT_EQ(report->text(), QString::fromStdString(live.report()));
    const QString before = report->text();
    button(pane.get(), "Reset")->click();
    EXPECT_EQ(report->text(), QString::fromStdString(SessionStats().report()));
    // Supports the check above: if the two reports were equal, a reset that did nothing would pass
    // as well.
    EXPECT_NE(report->text(), before);
    EXPECT_TRUE(hasText(pane.get(), "This session"));
}

}  // namespace
}  // namespace murvel

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by its plain name, hence the C linkage, and ignores
    // leaks whose stack passes through a module matching the pattern. In a build without the
    // sanitizer nothing calls it.
    return "leak:libfontconfig\n";
}
