// Renders every settings pane and each first-run step into PNG files and times opening the window:
//   murvel-settings-screenshots <output folder>
// Runs offscreen (QT_QPA_PLATFORM=offscreen) or on any display.

#include "MurvelCore/UserDefaults.hpp"
#include "SettingsUI/OnboardingWindow.hpp"
#include "SettingsUI/SettingsStore.hpp"
#include "SettingsUI/SettingsWindow.hpp"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPalette>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace murvel;

namespace {

// Answers with a fixed state and does nothing on request, so a run never changes the login items
// of the machine.
class NoLoginItem final : public LoginItemService {
public:
    LoginItemStatus status() const override { return LoginItemStatus::notRegistered; }
    std::optional<std::string> registerItem() override { return std::nullopt; }
    std::optional<std::string> unregisterItem() override { return std::nullopt; }
};

// Fixes the answers the store would otherwise take from the machine, so the pictures do not depend
// on where they are made. The result keeps a pointer to `defaults`, which must outlive the store
// built from it.
SettingsStore::Options options(UserDefaults& defaults) {
    SettingsStore::Options o;
    o.defaults = &defaults;
    // 16 GiB, that is 17179869184 bytes; the recommended model is derived from this figure and not
    // from the real memory.
    o.physicalMemoryBytes = 16ull << 30;
    o.modelsDirectory = "/tmp/murvel-screenshots-models";
    // With no id here and none in the settings, the store reports the model choice as automatic.
    o.environmentModelID.reset();
    // One permission is granted and the other is not, so the pictures show both states.
    o.services.hasAccessibility = [] { return true; };
    o.services.hasInputMonitoring = [] { return false; };
    o.services.clipboardAccessState = [] { return ClipboardAccessState::unrestricted; };  // Linux asks no one
    // Fractal must stay in this list under the id that main stores a prompt for; without it that
    // row would show the bare id as its name and have no icon.
    o.services.installedApplications = [] {
        return std::vector<DesktopAppIds::Entry>{
            {.id = "org.gnome.TextEditor", .name = "Text Editor", .icon = "org.gnome.TextEditor"},
            {.id = "org.keepassxc.KeePassXC", .name = "KeePassXC", .icon = "keepassxc"},
            {.id = "firefox-esr", .name = "Firefox ESR", .icon = "firefox-esr"},
            {.id = "org.gnome.Fractal", .name = "Fractal", .icon = "org.gnome.Fractal"}};
    };
    o.services.loginItem = std::make_shared<NoLoginItem>();
    return o;
}

bool save(QWidget* window, const QString& file) {
    // Handling one round of events can post more, such as layout and repaint requests, so several
    // rounds let the window settle before it is grabbed.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    // Saving fails when the folder is missing or not writable. The false result travels up to
    // main, which stops and exits with 1.
    if (!window->grab().save(file)) {
        std::fprintf(stderr, "screenshots: could not write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

// The first-run window at each step and model state.
bool renderFirstRun(const QString& folder, const QString& suffix) {
    // The controller's checks capture these two by reference, so setting one to true and calling
    // refresh plays the part of the user granting it. They are declared before the controller so
    // that they outlive it.
    bool accessibility = false, input = false;
    OnboardingController controller(
        "I write release notes and support replies for a small software team.", [](const std::string&) {}, [] {},
        {[&] { return accessibility; }, [&] { return input; }});
    controller.show();
    OnboardingModel& model = controller.model();
    const QString prefix = folder + QStringLiteral("/onboarding-");
    if (!save(controller.window(), prefix + QStringLiteral("1-persona") + suffix + QStringLiteral(".png"))) return false;
    // Each picture builds on the state left by the one before, so the steps below cannot be
    // reordered without changing what later files show.
    model.skipPersona();
    if (!save(controller.window(), prefix + QStringLiteral("2-permissions") + suffix + QStringLiteral(".png"))) return false;
    accessibility = true;
    model.refresh();
    if (!save(controller.window(), prefix + QStringLiteral("3-accessibility-granted") + suffix + QStringLiteral(".png"))) return false;
    input = true;
    model.refresh();
    controller.updateModelState(ModelSetupState::downloading(0.416));
    if (!save(controller.window(), prefix + QStringLiteral("4-downloading") + suffix + QStringLiteral(".png"))) return false;
    controller.updateModelState(ModelSetupState::failed("The download stopped: no network connection."));
    if (!save(controller.window(), prefix + QStringLiteral("5-failed") + suffix + QStringLiteral(".png"))) return false;
    controller.updateModelState(ModelSetupState::ready());
    if (!save(controller.window(), prefix + QStringLiteral("6-ready") + suffix + QStringLiteral(".png"))) return false;
    controller.updateModelState(ModelSetupState::ready(/*testModel=*/true));
    return save(controller.window(), prefix + QStringLiteral("7-ready-test-model") + suffix + QStringLiteral(".png"));
}

// One window serves all panes: setPane notifies the store's observers, and save then lets the
// window catch up before the grab. The first file that cannot be written ends the loop.
bool renderSettings(SettingsStore& store, const QString& folder, const QString& suffix) {
    SettingsWindowController controller(store);
    controller.show();
    for (SettingsPane pane : SettingsPanes::all) {
        store.setPane(pane);
        // fromLatin1 reads up to a terminating zero. That works because the ids are views of whole
        // string literals; a view into the middle of a longer text would run on.
        const QString file = folder + QStringLiteral("/settings-") +
                             QString::fromLatin1(SettingsPanes::id(pane).data()) + suffix + QStringLiteral(".png");
        if (!save(controller.window(), file)) return false;
    }
    return true;
}

// A dark desktop palette, as a dark platform theme hands it to Qt.
QPalette darkPalette() {
    QPalette p;
    const QColor window(0x2b, 0x2b, 0x2b), text(0xe8, 0xe8, 0xe8), base(0x1e, 0x1e, 0x1e);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x33));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8a, 0x8a));
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, QColor(0x35, 0x84, 0xe4));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Link, QColor(0x78, 0xae, 0xed));
    p.setColor(QPalette::Light, QColor(0x48, 0x48, 0x48));
    p.setColor(QPalette::Midlight, QColor(0x3c, 0x3c, 0x3c));
    p.setColor(QPalette::Mid, QColor(0x26, 0x26, 0x26));
    p.setColor(QPalette::Dark, QColor(0x1a, 0x1a, 0x1a));
    p.setColor(QPalette::Shadow, Qt::black);
    // The calls above set a role for all colour groups at once, so the greyed disabled text has to
    // be set after them or it would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, QColor(0x7a, 0x7a, 0x7a));
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Stops the text cursor from blinking, so a focused editor looks the same whenever it is
    // grabbed.
    QApplication::setCursorFlashTime(0);
    // Without an argument the folder is relative to the working directory.
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");
    QDir().mkpath(folder);

    // Settings live in memory only, so a run neither reads nor changes the user's own. Declared
    // before the store, which keeps a reference to it.
    InMemoryUserDefaults defaults;
    SettingsStore store(options(defaults));
    // Goes through the normal save path, so the panes show these values as they would show loaded
    // ones.
    store.update([](MurvelSettings& s) {
        s.includeClipboard = true;
        s.includeScreenText = true;
        s.personaPrompt = "I write release notes and support replies for a small software team.";
        s.appPersonaPrompts["org.gnome.Fractal"] = "Short and friendly; no sign-off.";
        s.forceShortcut = KeystrokeShortcut(49, EventFlags::control);
    });
    // Builds the same figures on every call, so refreshing the statistics again does not add to
    // them.
    store.onRefreshStats = [] {
        SessionStats stats;
        for (int i = 0; i < 12; ++i) stats.noteRequest();
        stats.noteShown("mlx", 84);  // the stored name of the language model's answers
        stats.noteShown("dictionary.word", 12);
        stats.noteAccepted(9);
        return stats;
    };

    // Fusion draws from the palette on every platform, which lets the dark palette below take full
    // effect.
    QApplication::setStyle(QStringLiteral("Fusion"));
    if (!renderSettings(store, folder, QString()) || !renderFirstRun(folder, QString())) return 1;
    // The same windows under a dark desktop theme.
    const QPalette light = QApplication::palette();
    // The application palette is swapped, and new windows are then built for the second set; the
    // suffix keeps their files from overwriting the light ones.
    QApplication::setPalette(darkPalette());
    if (!renderSettings(store, folder, QStringLiteral("-dark")) ||
        !renderFirstRun(folder, QStringLiteral("-dark")))
        return 1;
    // Puts the first palette back so that the timing below runs under the light colours.
    QApplication::setPalette(light);

    // Warm opening: a fresh window, shown and painted, after the first one above.
    store.setPane(SettingsPane::general);
    std::vector<double> millis;
    // Each round builds a new controller and drops it at the end of the body. The time is read
    // before that, so tearing the window down is not measured.
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer timer;
        timer.start();
        SettingsWindowController controller(store);
        controller.show();
        // Grabbing renders the window at once, so the time includes painting even if no paint
        // event has arrived yet.
        controller.window()->grab();
        QApplication::processEvents();
        // Nanoseconds to milliseconds: 12500000 becomes 12.5.
        millis.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(millis.begin(), millis.end());
    // Index 2 is the middle of five sorted values; another number of runs needs another index and
    // another text here.
    std::printf("settings window warm open: median %.1f ms, max %.1f ms (5 runs)\n", millis[2], millis.back());
    return 0;
}
