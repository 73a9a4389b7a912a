#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MurvelApp/Shell/StatusMenu.hpp"
#include "SettingsUI/SettingsPane.hpp"

class QMenu;
class QSystemTrayIcon;

namespace murvel {

class DesktopAccess;
class LivePipeline;
class SettingsStore;

// The tray icon, its menu and the menu's actions. The menu is built afresh from
// StatusMenu's entries each time it opens; what the actions need of the rest of
// the application comes in through `Host`. Main thread only.
class TrayMenu final : public QObject {
public:
    struct Host {
        DesktopAccess* access = nullptr;    // required
        SettingsStore* settings = nullptr;  // required
        bool debugMode = false;
        bool showTray = true;  // false in tests without a tray host
        std::function<LivePipeline*()> pipeline;
        std::function<std::string()> modelLine;
        std::function<std::optional<std::string>()> modelHelp;
        // The held-back download's menu title while there is one, and the action.
        std::function<std::optional<std::string>()> downloadTitle;
        std::function<void()> downloadModel;
        std::function<bool()> debugPanelShown;
        std::function<void()> toggleDebugPanel;
        std::function<void()> copyResourceReport;
        std::function<void()> copyFieldDiagnostics;
        std::function<void()> showOnboarding;
        std::function<void(std::optional<SettingsPane>)> showSettings;
        std::function<void()> recheck;
        std::function<void()> quit;
        std::function<void(const std::string& text)> showHelp;
        // The delete confirmation and failure alerts; dialogs when unset.
        std::function<bool()> confirmWipe;
        std::function<void(const std::string& reason)> showWipeFailure;
    };

    explicit TrayMenu(Host host);
    ~TrayMenu() override;

    // The menu as it would open now.
    std::vector<MenuEntry> currentMenu();
    void perform(MenuAction action);
    // Chooses the entry with this exact title, as a click would; false when none.
    bool activate(const std::string& title);

    // Shows or removes the tray icon (MurvelSettings::statusItemVisible).
    void setVisible(bool visible);
    // Rebuilds the open menu and brings the icon's dimming up to date.
    void refresh();
    void popUpAtMouse();
    // Stops the icon's timer and hides the icon, for quitting.
    void hide();

private:
    void rebuild(QMenu* menu);
    // The tray shows the grey icon while suggestions are off or paused.
    bool iconShouldBeDimmed();
    void updateIcon();
    void deletePersonalizationData();

    Host host_;
    QSystemTrayIcon* icon_ = nullptr;
    std::unique_ptr<QMenu> menu_;
    QTimer iconTimer_;
    bool iconDimmed_ = false;
};

}  // namespace murvel
