/*
 * Connects the plain entries of StatusMenu to Qt: currentMenu() collects the state through Host,
 * rebuild() turns the entries into actions, and a triggered action ends in perform(). The tray's
 * own menu lives as long as the icon and is refilled whenever it is about to show, while a click
 * on the icon opens a separate short-lived menu. A timer keeps the icon's dimming in step with
 * changes made elsewhere. Host's access and settings pointers are used without a check; its
 * callbacks are tested before they are called.
 */
#include "MurvelApp/Shell/TrayMenu.hpp"

#include <QCursor>
#include <QDateTime>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTime>

#include "MurvelApp/Permissions/Permissions.hpp"
#include "MurvelApp/Shell/DesktopSettings.hpp"
#include "MurvelApp/Shell/LivePipeline.hpp"
#include "MurvelApp/Shell/ShellTexts.hpp"
#include "SettingsUI/Icons.hpp"
#include "SettingsUI/SettingsStore.hpp"

namespace murvel {

namespace {

// A pause ends by itself, and the pause shortcut acts without the menu: the
// tray icon follows within a few seconds.
constexpr int kIconSyncMilliseconds = 5000;

}  // namespace

// The timer is only prepared here; setVisible() starts it once there is an icon to update.
TrayMenu::TrayMenu(Host host) : host_(std::move(host)) {
    iconTimer_.setInterval(kIconSyncMilliseconds);
    connect(&iconTimer_, &QTimer::timeout, this, [this] { updateIcon(); });
}

// Defined here because the unique_ptr member needs the full QMenu type to delete it, and the
// header only declares that class.
TrayMenu::~TrayMenu() = default;

// Repeating a call with the same value changes nothing, since icon_ tells whether the tray is
// already set up.
void TrayMenu::setVisible(bool visible) {
    if (!host_.showTray) return;
    if (visible && !icon_) {
        iconDimmed_ = iconShouldBeDimmed();
        icon_ = new QSystemTrayIcon(Icons::murvel(iconDimmed_), this);
        icon_->setToolTip("Murvel");
        menu_ = std::make_unique<QMenu>();
        connect(menu_.get(), &QMenu::aboutToShow, this, [this] { rebuild(menu_.get()); });
        // Filled once before it is attached, so that the tray never receives an empty menu; the
        // connection above refreshes it at each opening.
        rebuild(menu_.get());
        icon_->setContextMenu(menu_.get());
        connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Trigger is the plain click. The context click is left out, as Qt opens the menu set
            // above for it.
            if (reason == QSystemTrayIcon::Trigger) popUpAtMouse();
        });
        icon_->show();
        iconTimer_.start();
    } else if (!visible && icon_) {
        iconTimer_.stop();
        icon_->hide();
        // The icon may be the sender of the signal being handled, so its deletion waits for the
        // event loop. The pointer is cleared at once, which lets a following setVisible(true)
        // create a new icon.
        icon_->deleteLater();
        icon_ = nullptr;
        menu_.reset();
    }
}

// Unlike setVisible(false), this keeps icon_ and menu_, so a later setVisible(true) finds an icon
// and does nothing.
void TrayMenu::hide() {
    iconTimer_.stop();
    if (icon_) icon_->hide();
}

std::vector<MenuEntry> TrayMenu::currentMenu() {
    DesktopAccess& access = *host_.access;
    // The pipeline is asked for on each call and not stored, since it may be null. Then
    // hasCoordinator is false and the pause, secure input and connection fields keep their
    // defaults.
    LivePipeline* pipeline = host_.pipeline ? host_.pipeline() : nullptr;
    StatusMenuState s;
    s.hasAccessibility = Permissions::hasAccessibility(access);
    s.hasInputMonitoring = Permissions::hasInputMonitoring(access);
    s.hasCoordinator = pipeline != nullptr;
    const MurvelSettings& settings = host_.settings->settings();
    s.suggestionsEnabled = settings.enabled;
    s.accessoryButtonVisible = settings.accessoryButtonVisible;
    if (pipeline) {
        s.paused = pipeline->isPaused();
        if (const auto until = pipeline->pausedUntil()) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(until->time_since_epoch()).count();
            // Only the local time of day is shown, in the user's short format; the date is
            // dropped, so a pause that runs past midnight shows just the hour of its end.
            const QTime time = QDateTime::fromSecsSinceEpoch(seconds).time();
            s.pausedUntil = QLocale().toString(time, QLocale::ShortFormat).toStdString();
        }
        s.secureInput = pipeline->secureInputState();
        if (const auto c = pipeline->inputMethodConnection(); c.lostAt) {
            const auto hhmm = [](auto at) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
                return QLocale().toString(QDateTime::fromSecsSinceEpoch(seconds).time(), QLocale::ShortFormat).toStdString();
            };
            s.inputMethodLine = StatusMenu::inputMethodLine(
                hhmm(*c.lostAt), c.backAt ? std::optional<std::string>(hhmm(*c.backAt)) : std::nullopt);
            // Once the connection is back, the line with both times remains but the menu no longer
            // counts the daemon as away.
            s.inputMethodAway = !c.backAt;
        }
    }
    s.modelLine = host_.modelLine ? host_.modelLine() : std::string();
    if (host_.modelHelp) s.modelHelp = host_.modelHelp();
    if (host_.downloadTitle) s.downloadTitle = host_.downloadTitle();
    s.debugHUDVisible = host_.debugPanelShown && host_.debugPanelShown();
    s.debugMode = host_.debugMode;
    s.updatesConfigured = false;
    s.updatesTitle = ShellTexts::updatesMenuTitle(access.copyKind());
    s.screenRecording = Permissions::hasScreenRecording(access);
    return StatusMenu::build(s);
}

void TrayMenu::rebuild(QMenu* menu) {
    // Clearing deletes the old actions together with their connections, so repeated rebuilds do
    // not make one click act several times.
    menu->clear();
    for (const MenuEntry& entry : currentMenu()) {
        if (entry.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(QString::fromStdString(entry.title));
        action->setEnabled(entry.enabled);
        // A key of 'r' becomes Ctrl+R.
        if (entry.key) action->setShortcut(QKeySequence(QString("Ctrl+") + QChar(*entry.key)));
        if (entry.tooltip) action->setToolTip(QString::fromStdString(*entry.tooltip));
        if (entry.action != MenuAction::none) {
            // Copied for the lambda, because the entry belongs to a temporary list that is gone
            // when the user clicks.
            const MenuAction what = entry.action;
            connect(action, &QAction::triggered, this, [this, what] { perform(what); });
        }
    }
}

// A missing pipeline does not dim the icon by itself; the settings alone decide then.
bool TrayMenu::iconShouldBeDimmed() {
    LivePipeline* pipeline = host_.pipeline ? host_.pipeline() : nullptr;
    return !host_.settings->settings().enabled || (pipeline && pipeline->isPaused());
}

void TrayMenu::updateIcon() {
    // iconDimmed_ records what is drawn now, so the timer's calls set a new icon only when the
    // state has changed. Flipping it therefore gives the wanted value.
    if (icon_ && iconShouldBeDimmed() != iconDimmed_) {
        iconDimmed_ = !iconDimmed_;
        icon_->setIcon(Icons::murvel(iconDimmed_));
    }
}

// Without a tray icon menu_ is null and there is nothing to rebuild. A menu opened by
// popUpAtMouse() is not touched; it shows the state from when it opened.
void TrayMenu::refresh() {
    if (menu_) rebuild(menu_.get());
    updateIcon();
}

void TrayMenu::popUpAtMouse() {
    auto* menu = new QMenu();
    rebuild(menu);
    // popup() returns at once, so the menu must outlive this method and remove itself. Deletion is
    // deferred because a menu hides before its chosen action is triggered; deleting it right away
    // would lose the click.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    menu->popup(QCursor::pos());
}

bool TrayMenu::activate(const std::string& title) {
    // The list is built anew, so the title must fit the present state: "Suggestions: On" finds
    // nothing once they are off. The first match decides, and a disabled one gives false without
    // looking further.
    for (const MenuEntry& entry : currentMenu()) {
        if (!entry.separator && entry.title == title) {
            if (!entry.enabled || entry.action == MenuAction::none) return false;
            perform(entry.action);
            return true;
        }
    }
    return false;
}

void TrayMenu::perform(MenuAction action) {
    SettingsStore& settings = *host_.settings;
    // Fetched again, as the pipeline may have gone since the menu was built; pausing and resuming
    // then do nothing but refresh.
    LivePipeline* pipeline = host_.pipeline ? host_.pipeline() : nullptr;
    auto call = [](const std::function<void()>& f) {
        if (f) f();
    };
    switch (action) {
        case MenuAction::none:
            return;
        case MenuAction::toggleEnabled:
            // No refresh() follows the two setting switches: the menu is rebuilt at its next
            // opening, and the timer brings the icon up to date.
            settings.update([](MurvelSettings& s) { s.enabled = !s.enabled; });
            return;
        case MenuAction::toggleAccessoryButton:
            settings.update([](MurvelSettings& s) { s.accessoryButtonVisible = !s.accessoryButtonVisible; });
            return;
        case MenuAction::pauseForOneHour:
            if (pipeline) pipeline->pause(std::chrono::seconds(3600));
            refresh();
            return;
        case MenuAction::resumeSuggestions:
            if (pipeline) pipeline->resume();
            refresh();
            return;
        case MenuAction::toggleDebugHUD:
            call(host_.toggleDebugPanel);
            refresh();
            return;
        case MenuAction::copyResourceReport:
            call(host_.copyResourceReport);
            return;
        case MenuAction::checkForUpdates:
            return;  // no self-updater on Linux
        case MenuAction::enableScreenRecording:
            // The help text is the fallback for when the settings pane could not be opened.
            if (!DesktopSettings::open(DesktopSettings::Pane::screenCapture) && host_.showHelp) {
                host_.showHelp(DesktopSettings::helpText(DesktopSettings::Pane::screenCapture));
            }
            return;
        case MenuAction::copyFieldDiagnostics:
            call(host_.copyFieldDiagnostics);
            return;
        case MenuAction::deletePersonalizationData:
            deletePersonalizationData();
            return;
        case MenuAction::openSetup:
            // Permissions are checked at the click, not taken from the menu, so a grant made while
            // it was open leads to the setup pane instead of onboarding.
            if (Permissions::isReady(*host_.access)) {
                if (host_.showSettings) host_.showSettings(SettingsPane::setup);
            } else {
                call(host_.showOnboarding);
            }
            return;
        case MenuAction::openAccessibility:
            call(settings.onOpenAccessibility);
            return;
        case MenuAction::openInputMonitoring:
            call(settings.onOpenInputMonitoring);
            return;
        case MenuAction::recheck:
            call(host_.recheck);
            refresh();
            return;
        case MenuAction::openSettings:
            if (host_.showSettings) host_.showSettings(std::nullopt);
            return;
        case MenuAction::quit:
            call(host_.quit);
            return;
        case MenuAction::downloadModel:
            call(host_.downloadModel);
            refresh();
            return;
    }
}

void TrayMenu::deletePersonalizationData() {
    // The trailing call belongs to the lambda only, so the built-in dialog runs just when Host
    // gives no confirmWipe. Cancelling or closing it counts as a refusal.
    const bool confirmed = host_.confirmWipe ? host_.confirmWipe() : [] {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Murvel"), QString::fromUtf8(ShellTexts::kWipeQuestion));
        box.setInformativeText(QString::fromUtf8(ShellTexts::kWipeExplanation));
        QPushButton* remove = box.addButton(QStringLiteral("Delete"), QMessageBox::AcceptRole);
        box.addButton(QMessageBox::Cancel);
        box.setDefaultButton(remove);
        box.exec();
        return box.clickedButton() == remove;
    }();
    if (!confirmed) return;
    try {
        // A failed wipe is reported by an exception. Success shows nothing, and an exception not
        // derived from std::exception passes on to the caller.
        if (host_.settings->onWipePersonalization) host_.settings->onWipePersonalization();
    } catch (const std::exception& error) {
        if (host_.showWipeFailure) {
            host_.showWipeFailure(error.what());
            return;
        }
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Murvel"), QString::fromUtf8(ShellTexts::kWipeFailed));
        box.setInformativeText(QString::fromStdString(error.what()));
        box.exec();
    }
}

}  // namespace murvel
