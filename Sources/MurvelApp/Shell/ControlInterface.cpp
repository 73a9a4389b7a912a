#include "MurvelApp/Shell/ControlInterface.hpp"

#include <QDBusConnection>
#include <QTimer>

#include "MurvelApp/Shell/AppDelegate.hpp"

namespace murvel {

ControlInterface::ControlInterface(AppDelegate& app) : app_(app) {}

bool ControlInterface::registerOnSessionBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    return bus.registerService("app.murvel.Murvel") &&
           bus.registerObject("/app/murvel/Murvel", this, QDBusConnection::ExportAllSlots);
}

QStringList ControlInterface::MenuTitles() {
    QStringList titles;
    for (const MenuEntry& e : app_.currentMenu())
        titles << (e.separator ? QString("---") : QString::fromStdString(e.title));
    return titles;
}

bool ControlInterface::Activate(const QString& title) {
    const std::string wanted = title.toStdString();
    for (const MenuEntry& e : app_.currentMenu()) {
        if (e.separator || e.title != wanted) continue;
        if (!e.enabled || e.action == MenuAction::none) return false;
        // After the reply, as a click would act after the menu closed.
        const MenuAction action = e.action;
        QTimer::singleShot(0, &app_, [this, action] { app_.perform(action); });
        return true;
    }
    return false;
}

QString ControlInterface::LastCopiedText() {
    return QString::fromStdString(app_.lastCopiedText());
}

QString ControlInterface::DebugPanelText() {
    return QString::fromStdString(app_.debugPanelText());
}

QString ControlInterface::ModelLine() {
    return QString::fromStdString(app_.modelLine());
}

}  // namespace murvel
