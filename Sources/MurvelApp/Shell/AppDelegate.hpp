#pragma once

#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ModelRuntime/ModelRuntime.hpp"
#include "MurvelApp/Permissions/DesktopAccess.hpp"
#include "MurvelApp/ResourceProbe.hpp"
#include "MurvelApp/Shell/BackgroundCalls.hpp"
#include "MurvelApp/Shell/LivePipeline.hpp"
#include "MurvelApp/Shell/ModelController.hpp"
#include "MurvelApp/Shell/StatusMenu.hpp"
#include "MurvelApp/Shell/TrayMenu.hpp"
#include "SettingsUI/OnboardingWindow.hpp"
#include "SettingsUI/SettingsStore.hpp"
#include "SettingsUI/SettingsWindow.hpp"

namespace murvel {

class DebugHUD;
class FieldDiagnosticsWindow;
class ResourceMonitor;

// The root of the tray application: start-up order, the gate in front of the
// pipeline, the windows it opens and quit. The tray menu (TrayMenu) and the
// model (ModelController) are its parts. Main thread only.
class AppDelegate final : public QObject {
public:
    struct Environment {
        std::unique_ptr<DesktopAccess> access;
        std::unique_ptr<UserDefaults> defaults;
        // Why the settings file could not be read, for Settings to show (FileUserDefaults::readNotice).
        std::optional<std::string> settingsFileNotice;
        PipelineFactory pipelineFactory;
        std::filesystem::path modelsDirectory;
        std::uint64_t physicalMemoryBytes = 0;
        std::optional<RepositoryID> pinnedModelID;  // MURVEL_MODEL_ID (ModelSelection::pinnedModel)
        bool debugMode = false;                    // MURVEL_DEBUG is on (a flag: "1", "on", "yes", "true")
        // Started by the session's autostart entry (it sets MURVEL_AT_LOGIN=1): no download unasked.
        bool launchedAtLogin = false;
        // Where the model's unreachable-hub message goes, once; standard error when unset.
        std::function<void(const std::string& text)> tellUser;
        bool showTray = true;  // false only under MURVEL_TEST_HOOKS when no tray host runs, and in unit tests
        // Deletes the personal store and its key (see PersonalDataWipe); the
        // user's store when unset.
        std::function<bool()> wipePersonalData;
        // The menu's delete confirmation and failure alerts; dialogs when unset.
        std::function<bool()> confirmWipe;
        std::function<void(const std::string& reason)> showWipeFailure;
        // Starts a fresh process of this program after quitting ("Quit & Reopen
        // Murvel"); /proc/self/exe when unset.
        std::function<void()> startFreshProcess;
        // From "Copy Field Diagnostics…" to the report, time to click back into the field.
        std::chrono::milliseconds fieldDiagnosticsDelay{3000};
    };

    explicit AppDelegate(Environment environment);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();

    // The menu as it would open now.
    std::vector<MenuEntry> currentMenu() { return tray_.currentMenu(); }
    void perform(MenuAction action) { tray_.perform(action); }
    // Chooses the entry with this exact title, as a click would; false when none.
    bool activate(const std::string& title) { return tray_.activate(title); }
    // Opens the menu at the pointer, as a click on the tray icon does.
    void popUpMenu() { tray_.popUpAtMouse(); }

    bool hasPipeline() const { return pipeline_ != nullptr; }
    std::string modelLine() const;
    const ModelRuntime::State& modelState() const { return model_.state(); }
    SettingsStore& settings() { return settings_; }
    // The last text this process put on the clipboard.
    const std::string& lastCopiedText() const { return lastCopied_; }
    // The field-diagnostics window once a report was shown; nothing before.
    FieldDiagnosticsWindow* fieldDiagnosticsWindow() const { return fieldDiagnostics_.get(); }
    // The debug panel's record without the user's own words (for the test hook); empty
    // while it was never shown.
    std::string debugPanelText() const;
    // The settings window once it was opened; nothing before.
    SettingsWindow* settingsWindow() const { return settingsWindow_ ? settingsWindow_->window() : nullptr; }
    // Opens the settings window (made once, raised when open), on `pane` when given.
    void showSettings(std::optional<SettingsPane> pane = std::nullopt);
    // The first-run window once it was shown; nothing before.
    OnboardingController* onboarding() const { return onboarding_.get(); }
    void showOnboarding();
    // The defaults key that remembers the first-run window's "Done".
    static constexpr const char* onboardingFinishedKey = "onboardingFinished";
    // Remembers that the first-run window was opened for a missing permission: until it is
    // finished it opens again at start, even once every permission is present.
    static constexpr const char* onboardingPendingKey = "onboardingPending";

    void startCoordinatorIfReady();
    // Stops the pipeline, unregisters the engine, waits for the runtime's
    // threads; the event loop then ends with 0.
    void quit();

private:
    void refreshMenu();
    void updateModelState(const ModelRuntime::State& state);
    void handleSettingsChange(const MurvelSettings& old, const MurvelSettings& now);
    void wireSettingsStore();
    SettingsStore::Options storeOptions();
    TrayMenu::Host trayHost();
    void rebuildPredictor();
    void showDebugHUD();
    void hideDebugHUD();
    void toggleDebugHUD();
    void copyResourceReport();
    void copyFieldDiagnostics();
    void copyToClipboard(const std::string& text);
    void showHelp(const std::string& text);
    void handlePermissionsReady();
    void relaunch();

    Environment env_;
    SettingsStore settings_;
    ResourceProbe probe_;
    // The model controller runs its runtime calls here.
    BackgroundCalls background_;
    ModelController model_;
    TrayMenu tray_;
    std::unique_ptr<LivePipeline> pipeline_;
    std::unique_ptr<SettingsWindowController> settingsWindow_;
    std::unique_ptr<OnboardingController> onboarding_;
    std::unique_ptr<DebugHUD> debugHUD_;
    std::unique_ptr<FieldDiagnosticsWindow> fieldDiagnostics_;
    std::unique_ptr<ResourceMonitor> monitor_;
    QTimer retryTimer_;
    std::string lastCopied_;
    bool quitting_ = false;
};

}  // namespace murvel
