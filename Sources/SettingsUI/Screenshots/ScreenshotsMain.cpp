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

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace murvel;

namespace {

class NoLoginItem final : public LoginItemService {
public:
    LoginItemStatus status() const override { return LoginItemStatus::notRegistered; }
    std::optional<std::string> registerItem() override { return std::nullopt; }
    std::optional<std::string> unregisterItem() override { return std::nullopt; }
};

SettingsStore::Options options(UserDefaults& defaults) {
    SettingsStore::Options o;
    o.defaults = &defaults;
    o.physicalMemoryBytes = 16ull << 30;
    o.modelsDirectory = "/tmp/murvel-screenshots-models";
    o.environmentModelID.reset();
    o.services.hasAccessibility = [] { return true; };
    o.services.hasInputMonitoring = [] { return false; };
    o.services.clipboardAccessState = [] { return ClipboardAccessState::unrestricted; };  // Linux asks no one
    o.services.installedApplications = [] {
        return std::vector<DesktopApplication>{{"org.gnome.TextEditor", "Text Editor", "org.gnome.TextEditor"},
                                               {"org.keepassxc.KeePassXC", "KeePassXC", "keepassxc"},
                                               {"firefox-esr", "Firefox ESR", "firefox-esr"},
                                               {"org.gnome.Fractal", "Fractal", "org.gnome.Fractal"}};
    };
    o.services.loginItem = std::make_shared<NoLoginItem>();
    return o;
}

bool save(QWidget* window, const QString& file) {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    if (!window->grab().save(file)) {
        std::fprintf(stderr, "screenshots: could not write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

// The first-run window at each step and model state.
bool renderFirstRun(const QString& folder) {
    bool accessibility = false, input = false;
    OnboardingController controller(
        "I write release notes and support replies for a small software team.", [](const std::string&) {}, [] {},
        {[&] { return accessibility; }, [&] { return input; }});
    controller.show();
    OnboardingModel& model = controller.model();
    const QString prefix = folder + QStringLiteral("/onboarding-");
    if (!save(controller.window(), prefix + QStringLiteral("1-persona.png"))) return false;
    model.skipPersona();
    if (!save(controller.window(), prefix + QStringLiteral("2-permissions.png"))) return false;
    accessibility = true;
    model.refresh();
    if (!save(controller.window(), prefix + QStringLiteral("3-accessibility-granted.png"))) return false;
    input = true;
    model.refresh();
    controller.updateModelState(ModelSetupState::downloading(0.416));
    if (!save(controller.window(), prefix + QStringLiteral("4-downloading.png"))) return false;
    controller.updateModelState(ModelSetupState::failed("The download stopped: no network connection."));
    if (!save(controller.window(), prefix + QStringLiteral("5-failed.png"))) return false;
    controller.updateModelState(ModelSetupState::ready());
    return save(controller.window(), prefix + QStringLiteral("6-ready.png"));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setCursorFlashTime(0);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");
    QDir().mkpath(folder);

    InMemoryUserDefaults defaults;
    SettingsStore store(options(defaults));
    store.update([](MurvelSettings& s) {
        s.includeClipboard = true;
        s.includeScreenText = true;
        s.personaPrompt = "I write release notes and support replies for a small software team.";
        s.appPersonaPrompts["org.gnome.Fractal"] = "Short and friendly; no sign-off.";
        s.forceShortcut = KeystrokeShortcut(49, EventFlags::control);
    });
    store.onRefreshStats = [] {
        SessionStats stats;
        for (int i = 0; i < 12; ++i) stats.noteRequest();
        stats.noteShown("mlx", 84);
        stats.noteShown("dictionary.word", 12);
        stats.noteAccepted(9);
        return stats;
    };

    {
        SettingsWindowController controller(store);
        controller.show();
        QApplication::processEvents();
        for (SettingsPane pane : SettingsPanes::all) {
            store.setPane(pane);
            QApplication::processEvents();
            const QString file = folder + QStringLiteral("/settings-") +
                                 QString::fromLatin1(SettingsPanes::id(pane).data()) + QStringLiteral(".png");
            if (!controller.window()->grab().save(file)) {
                std::fprintf(stderr, "screenshots: could not write %s\n", qPrintable(file));
                return 1;
            }
            std::printf("%s\n", qPrintable(file));
        }
    }

    if (!renderFirstRun(folder)) return 1;

    // Warm opening: a fresh window, shown and painted, after the first one above.
    store.setPane(SettingsPane::general);
    std::vector<double> millis;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer timer;
        timer.start();
        SettingsWindowController controller(store);
        controller.show();
        controller.window()->grab();
        QApplication::processEvents();
        millis.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(millis.begin(), millis.end());
    std::printf("settings window warm open: median %.1f ms, max %.1f ms (5 runs)\n", millis[2], millis.back());
    return 0;
}
