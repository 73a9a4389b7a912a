/*
 * Drives the onboarding window through its controller with real Qt widgets and checks what a user
 * would see. The fixture holds the permission flags that the controller reads through lambdas, and
 * records saved drafts, callbacks and actions. Tests press buttons by their drawn title or look up
 * parts by object name, then flip the flags and either wait for the poll or refresh the model; the
 * model's setup state comes in separately through updateModelState. There is a window only after
 * show and until Done, so the lookup helpers need a show first.
 */
#include "SettingsUI/OnboardingWindow.hpp"
#include "SettingsUI/PersonaPromptEditor.hpp"
#include "TestApp.hpp"

#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <limits>

namespace murvel {
namespace {

// A button's title as drawn ("&&" is one ampersand, a lone "&" marks a mnemonic and is not drawn).
QString shownText(const QAbstractButton* b) {
    QString out;
    const QString t = b->text();
    for (qsizetype i = 0; i < t.size(); ++i) {
        // Skips the marker and keeps the character after it: "A && B" gives "A & B" and "&Skip"
        // gives "Skip". An ampersand at the very end has nothing to mark and stays.
        if (t[i] == QLatin1Char('&') && i + 1 < t.size()) ++i;
        out += t[i];
    }
    return out;
}

// The controller's callbacks capture this fixture, so the controller must not outlive it; TearDown
// destroys it explicitly. Both permissions start as missing, and a test that wants them present
// sets the flags itself.
struct FirstRun : ::testing::Test {
    bool accessibility = false, input = false;
    std::vector<std::string> saved;
    int ready = 0, finished = 0;
    std::map<std::string, int> actions;
    std::unique_ptr<OnboardingController> controller;

    void SetUp() override {
        // Comes first because Qt widgets cannot be created before an application object exists.
        testApp();
        OnboardingModel::Actions a;
        a.openAccessibilitySettings = [this] { ++actions["accessibility settings"]; };
        a.requestAccessibility = [this] { ++actions["request accessibility"]; };
        a.openInputSettings = [this] { ++actions["input settings"]; };
        a.openTextEditor = [this] { ++actions["text editor"]; };
        a.relaunch = [this] { ++actions["relaunch"]; };
        controller = std::make_unique<OnboardingController>(
            "I answer support mail.", [this](const std::string& t) { saved.push_back(t); }, [this] { ++ready; },
            OnboardingModel::Permissions{[this] { return accessibility; }, [this] { return input; }}, a);
        controller->onFinished = [this] { ++finished; };
    }

    void TearDown() override {
        controller.reset();
        // Objects given to deleteLater die only when their DeferredDelete event is delivered.
        // Sending those events here keeps widgets of one test from living on into the next.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    OnboardingWindow* window() const { return controller->window(); }
    QWidget* part(const char* name) const { return window()->findChild<QWidget*>(QString::fromLatin1(name)); }
    // isVisibleTo asks whether the part would show if the window did, so the answer also holds
    // while the window itself is hidden. The name must exist, as the lookup result is used
    // unchecked.
    bool shown(const char* name) const { return part(name)->isVisibleTo(window()); }
    QString text(const char* name) const { return window()->findChild<QLabel*>(QString::fromLatin1(name))->text(); }
    // Gathers the texts of labels and push buttons below root, leaving out empty labels.
    // Visibility is judged against the window, so parts on a hidden page do not count.
    std::vector<QString> visible(QWidget* root) const {
        std::vector<QString> out;
        for (QLabel* l : root->findChildren<QLabel*>()) {
            if (l->isVisibleTo(window()) && !l->text().isEmpty()) out.push_back(l->text());
        }
        for (QPushButton* b : root->findChildren<QPushButton*>()) {
            if (b->isVisibleTo(window())) out.push_back(shownText(b));
        }
        return out;
    }
    // Compares titles as drawn, so callers write "Quit & Reopen Murvel" with a single ampersand. A
    // hidden button is not found and gives null.
    QPushButton* button(const QString& title) const {
        for (QPushButton* b : window()->findChildren<QPushButton*>()) {
            if (shownText(b) == title && b->isVisibleTo(window())) return b;
        }
        return nullptr;
    }
};

TEST_F(FirstRun, PersonaStepTextsAndContinueSavesTheNormalisedDraft) {
    accessibility = input = true;  // already granted: still opens on the persona step, no poll yet
    controller->show();
    ASSERT_NE(window(), nullptr);
    EXPECT_EQ(window()->windowTitle(), "Welcome to Murvel");
    EXPECT_EQ(window()->size().width(), 480);
    EXPECT_LE(window()->size().height(), 600);
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(window()->minimumSize(), window()->maximumSize());
    const int personaHeight = window()->size().height();
    EXPECT_TRUE(shown("personaStep"));
    EXPECT_FALSE(shown("checklist"));
    EXPECT_FALSE(shown("readyState"));
    EXPECT_FALSE(controller->model().isPolling());
    EXPECT_EQ(ready, 0);
    const std::vector<QString> texts = visible(window());
    for (const char* t :
         {"Murvel", "On-device autocomplete, everywhere you type.", "Tell Murvel how you write",
          "Focus on adding information highly relevant to your writing, such as your occupation and the types of "
          "writing tasks you frequently perform. There's no strict limit, but a few hundred words is a good upper "
          "bound.",
          "22 characters",
          "Stored only on this computer, in plain text, with your other Murvel settings. It never leaves the device.",
          "Continue", "Skip"}) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), QString::fromUtf8(t)), texts.end()) << t;
    }
    PersonaPromptEditor* editor = window()->personaEditor();
    EXPECT_EQ(editor->text(), "I answer support mail.");
    EXPECT_GE(editor->editor()->parentWidget()->minimumHeight(), 180);

    // Return inside the editor is a line break, not Continue.
    editor->editor()->setFocus();
    // Selecting everything makes the typed text replace the initial draft instead of adding to it.
    editor->editor()->selectAll();
    QTest::keyClicks(editor->editor(), "  Line one");
    QTest::keyClick(editor->editor(), Qt::Key_Return);
    QTest::keyClick(editor->editor(), Qt::Key_Return);
    QTest::keyClick(editor->editor(), Qt::Key_Return);
    QTest::keyClicks(editor->editor(), "two  ");
    EXPECT_TRUE(saved.empty());
    // The draft follows the typing unchanged, with outer blanks and three line breaks. Only
    // Continue tidies it, to "Line one\n\ntwo", and saves.
    EXPECT_EQ(controller->model().personaDraft, "  Line one\n\n\ntwo  ");

    button("Continue")->click();
    EXPECT_EQ(saved, (std::vector<std::string>{"Line one\n\ntwo"}));
    // Both present: the first refresh shows the ready state and tells the creator at once.
    EXPECT_TRUE(controller->model().isPolling());
    EXPECT_EQ(ready, 1);
    EXPECT_FALSE(shown("personaStep"));
    EXPECT_TRUE(shown("readyState"));
    // The short ready page is not left in a window of the persona step's height.
    EXPECT_LT(window()->size().height(), personaHeight);
    EXPECT_EQ(window()->size().width(), 480);
}

TEST_F(FirstRun, ReturnOutsideTheEditorContinuesAndSkipSavesNothing) {
    controller->show();
    // Key focus needs an active window, so wait for that before moving the focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    button("Skip")->setFocus();
    QTest::keyClick(button("Skip"), Qt::Key_Return);
    // A saved draft proves that Return meant Continue even with the focus on Skip; had it pressed
    // Skip, nothing would be saved.
    EXPECT_EQ(saved, (std::vector<std::string>{"I answer support mail."}));
    EXPECT_TRUE(shown("checklist"));

    // Runs the fixture's own hooks again to get a fresh controller within one test. SetUp does not
    // empty the recorded drafts, so they are cleared by hand.
    FirstRun::TearDown();
    saved.clear();
    FirstRun::SetUp();
    controller->show();
    button("Skip")->click();
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(shown("checklist"));
}

TEST_F(FirstRun, ChecklistFollowsThePermissionsAndStepsForward) {
    controller->show();
    button("Skip")->click();
    EXPECT_TRUE(shown("checklist"));
    EXPECT_EQ(text("relaunchHeading"), "Toggle is ON in Settings but still stuck here?");
    PermissionRow* a = window()->accessibilityRow();
    PermissionRow* i = window()->inputMonitoringRow();
    // Accessibility missing: its button works; Input Monitoring is dimmed and its button disabled.
    EXPECT_TRUE(a->button()->isVisibleTo(a));
    EXPECT_TRUE(a->button()->isEnabled());
    EXPECT_FALSE(a->dimmed());
    EXPECT_TRUE(i->dimmed());
    // Dimming is done with an opacity effect on the row, which must be gone again once the row is
    // no longer dimmed.
    EXPECT_NE(qobject_cast<QGraphicsOpacityEffect*>(i->graphicsEffect()), nullptr);
    EXPECT_FALSE(i->button()->isEnabled());
    EXPECT_EQ(a->button()->text(), "Open Settings…");

    a->button()->click();
    // The request is recorded but leaves the flag false, so the settings open as well and both
    // counts become 1.
    EXPECT_EQ(actions["accessibility settings"], 1);
    EXPECT_EQ(actions["request accessibility"], 1);
    button("Quit & Reopen Murvel")->click();
    EXPECT_EQ(actions["relaunch"], 1);

    // The poll (0.75 s) picks up the granted permission by itself.
    accessibility = true;
    // Three seconds leave room for four poll periods.
    EXPECT_TRUE(QTest::qWaitFor([&] { return a->granted(); }, 3000));
    EXPECT_FALSE(a->button()->isVisibleTo(a));
    EXPECT_FALSE(i->dimmed());
    EXPECT_EQ(i->graphicsEffect(), nullptr);
    EXPECT_TRUE(i->button()->isEnabled());
    EXPECT_EQ(text("relaunchHeading"), "Added the IBus engine but still stuck?");
    // click() also fires on a hidden button as long as it is enabled, so the press does reach the
    // action.
    a->button()->click();  // hidden, but the action must not ask for what is present
    i->button()->click();
    EXPECT_EQ(actions["request accessibility"], 1);
    EXPECT_EQ(actions["input settings"], 1);
    EXPECT_EQ(ready, 0);

    input = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown("readyState"); }, 3000));
    EXPECT_FALSE(shown("checklist"));
    EXPECT_EQ(ready, 1);

    // Withdrawn and granted again: the checklist comes back, the ready callback is not repeated.
    input = false;
    controller->model().refresh();
    EXPECT_TRUE(shown("checklist"));
    input = true;
    controller->model().refresh();
    EXPECT_TRUE(shown("readyState"));
    EXPECT_EQ(ready, 1);
}

TEST_F(FirstRun, ReadyStateShowsTheModelSetup) {
    accessibility = input = true;
    controller->show();
    button("Skip")->click();
    ASSERT_TRUE(shown("readyState"));
    // No model state has been passed in yet, so this is the starting one.
    EXPECT_EQ(text("readyTitle"), QString::fromUtf8("Ready \u2014 finishing setup"));  // preparing
    EXPECT_FALSE(shown("download"));
    EXPECT_EQ(text("readyDetail").toStdString(), ModelSetupState::preparing().detail());

    struct Case {
        double fraction;
        const char* line;
        int bar;
    };
    // The line rounds to whole percent while the bar counts thousandths: 0.416 reads 42% but sets
    // the bar to 416.
    for (const Case& c : {Case{0.416, "42% of about 3.5 GB. This happens once.", 416},
                          Case{0, "0% of about 3.5 GB. This happens once.", 0},
                          Case{1.0, "100% of about 3.5 GB. This happens once.", 1000}}) {
        controller->updateModelState(ModelSetupState::downloading(c.fraction));
        EXPECT_TRUE(shown("download"));
        EXPECT_EQ(text("downloadLine"), c.line);
        EXPECT_EQ(window()->progress()->value(), c.bar);
    }
    // Without a usable fraction the download part stays, but the line with the percentage is
    // hidden.
    controller->updateModelState(ModelSetupState::downloading(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_TRUE(shown("download"));
    EXPECT_FALSE(shown("downloadLine"));

    controller->updateModelState(ModelSetupState::failed("disk full"));
    EXPECT_FALSE(shown("download"));
    EXPECT_EQ(text("readyTitle"), QString::fromUtf8("Ready \u2014 with the built-in dictionary"));
    EXPECT_TRUE(text("readyDetail").contains("disk full"));

    controller->updateModelState(ModelSetupState::ready());
    EXPECT_EQ(text("readyTitle"), "You're all set");
    EXPECT_EQ(text("readyDetail").toStdString(), ModelSetupState::ready().detail());
    button("Try it in a Text Editor")->click();
    EXPECT_EQ(actions["text editor"], 1);
}

// Every page and model state is as tall as what it shows, whatever came before it: no paragraph
// squeezed or cut off at the bottom, no empty half below the buttons.
TEST_F(FirstRun, EveryPageFitsItsContent) {
    controller->show();
    // Finds the lowest bottom edge of all visible widgets, in window coordinates, and compares it
    // with the window height. Wrapped labels are also checked one by one, because a squeezed label
    // could still end inside the margin.
    const auto expectFits = [&](const std::string& page) {
        // Delivers pending layout requests first, so that the sizes measured below are the final
        // ones.
        QCoreApplication::sendPostedEvents();
        int lowest = 0;
        for (QWidget* w : window()->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(window())) continue;
            lowest = std::max(lowest, w->mapTo(window(), QPoint(0, w->height())).y());
            if (auto* label = qobject_cast<QLabel*>(w); label && label->wordWrap() && !label->text().isEmpty()) {
                // heightForWidth is the height the wrapped text needs at the label's present
                // width; anything less cuts lines off.
                EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                    << page << ": squeezed \"" << label->text().left(40).toStdString() << "\"";
            }
        }
        // The outer margin is 28 pixels.
        EXPECT_LE(lowest, window()->size().height() - 28) << page;
        // Allows 4 pixels of slack above the margin: in a window 500 high, the lowest edge must
        // lie between 468 and 472.
        EXPECT_GE(lowest, window()->size().height() - 28 - 4) << page;
    };
    expectFits("persona");
    button("Skip")->click();
    expectFits("permissions");
    accessibility = true;
    controller->model().refresh();
    expectFits("accessibility granted");
    input = true;
    controller->model().refresh();
    expectFits("preparing");
    const std::vector<std::pair<std::string, ModelSetupState>> states{
        {"downloading", ModelSetupState::downloading(0.4)},
        {"failed", ModelSetupState::failed("The download stopped: no network connection.")},
        {"ready", ModelSetupState::ready()},
        {"downloading after ready", ModelSetupState::downloading(0.1)},
        {"ready after downloading", ModelSetupState::ready()},
    };
    // All states run on one window, so each starts from the size the last one left. Downloading
    // and ready come twice, each time after a different state.
    for (const auto& [page, state] : states) {
        controller->updateModelState(state);
        expectFits(page);
    }
}

TEST_F(FirstRun, CloseHidesDoneDropsAndShowRebuilds) {
    controller->show();
    button("Skip")->click();
    OnboardingWindow* first = window();
    // The close button only hides: the poll goes on and can still report ready.
    first->close();
    EXPECT_FALSE(first->isVisible());
    // The same pointer shows that closing kept the window, and the next show brings that one back
    // rather than building another.
    EXPECT_EQ(window(), first);
    accessibility = input = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return ready == 1; }, 3000));
    controller->show();
    EXPECT_EQ(window(), first);
    EXPECT_TRUE(first->isVisible());

    button("Done")->click();
    EXPECT_EQ(finished, 1);
    // Done, unlike closing, gives the window up and stops the poll, after the finished callback
    // has run once.
    EXPECT_EQ(window(), nullptr);
    EXPECT_FALSE(controller->model().isPolling());
    // Clears out any widget still waiting for deferred deletion before the next window is built.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A state change while no window exists is kept for the next one.
    controller->updateModelState(ModelSetupState::ready());

    controller->show();
    ASSERT_NE(window(), nullptr);
    EXPECT_TRUE(controller->model().isPolling());
    // The model remembers that the persona step is over, so the new window opens on the ready
    // page, and ready is not reported again.
    EXPECT_TRUE(shown("readyState"));
    EXPECT_EQ(text("readyTitle"), "You're all set");
    EXPECT_EQ(ready, 1);
}

// Switching the desktop to a dark theme while the window is open keeps every text readable.
TEST_F(FirstRun, TextsFollowADarkThemeSwitch) {
    controller->show();
    button("Skip")->click();
    // The palette belongs to the whole application, so the old one is kept and put back at the end
    // for the tests that follow.
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xe8));
    QApplication::setPalette(dark);
    // Lets the widgets handle the palette change before their colours are read.
    QCoreApplication::processEvents();
    int checked = 0;
    for (QLabel* l : window()->findChildren<QLabel*>()) {
        if (l->text().isEmpty() || !l->isVisibleTo(window())) continue;
        ++checked;
        // Lightness runs from 0 to 1. The new text colour, 0xe8 in each channel, is about 0.91,
        // while a label still holding a dark colour falls below 0.6.
        EXPECT_GT(l->palette().color(QPalette::WindowText).lightnessF(), 0.6) << l->text().toStdString();
    }
    // Keeps the loop from passing with hardly anything checked: at least seven visible labels must
    // have been seen.
    EXPECT_GT(checked, 6);
    // Buttons are checked even when hidden, so those on other pages must have followed the theme
    // too.
    for (QPushButton* b : window()->findChildren<QPushButton*>()) {
        EXPECT_GT(b->palette().color(QPalette::ButtonText).lightnessF(), 0.6) << shownText(b).toStdString();
    }
    QApplication::setPalette(light);
}

}  // namespace
}  // namespace murvel
