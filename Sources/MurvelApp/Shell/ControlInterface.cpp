/*
 * Exposes the running application on the session bus, so that another process can read its menu,
 * trigger entries and find out where a control is on the screen. Queries answer directly from the
 * delegate or from Qt's list of top-level windows. Calls that act on the application are posted
 * with a zero timer, so the reply leaves before the action starts. The object keeps a plain
 * reference to the delegate, which must outlive it.
 */
#include "MurvelApp/Shell/ControlInterface.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QTimer>

#include "MurvelApp/Shell/AppDelegate.hpp"
#include "MurvelCore/Version.hpp"
#include "SettingsUI/FormControls.hpp"

namespace murvel {

ControlInterface::ControlInterface(AppDelegate& app) : app_(app) {}

// False when there is no bus or when either registration is refused; if the service name is
// refused, the object is not registered at all.
bool ControlInterface::registerOnSessionBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    return bus.registerService(QString::fromUtf8(kApplicationIdentifier.data(), kApplicationIdentifier.size())) &&
           bus.registerObject("/app/murvel/Murvel", this, QDBusConnection::ExportAllSlots);
}

QStringList ControlInterface::MenuTitles() {
    QStringList titles;
    // Separators keep their place as "---", so positions in the list match the menu.
    for (const MenuEntry& e : app_.currentMenu())
        titles << (e.separator ? QString("---") : QString::fromStdString(e.title));
    return titles;
}

// True means that the entry was found and scheduled, not that its action has finished. The first
// entry with the title decides: if it is disabled or has no action, the search ends with false.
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

void ControlInterface::PopUpMenu() {
    QTimer::singleShot(0, &app_, [this] { app_.popUpMenu(); });
}

QString ControlInterface::DebugPanelText() {
    return QString::fromStdString(app_.debugPanelText());
}

// Goes straight to the action, without Activate()'s check that the entry is enabled. The report
// follows only after the delegate's delay.
void ControlInterface::CopyFieldDiagnostics() {
    QTimer::singleShot(0, &app_, [this] { app_.perform(MenuAction::copyFieldDiagnostics); });
}

QStringList ControlInterface::WindowTitles() {
    QStringList titles;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && !window->windowTitle().isEmpty()) titles << window->windowTitle();
    }
    return titles;
}

// Returns "x y width height" in global coordinates, so a 40 by 20 control at (100, 200) gives "100
// 200 40 20". The searches run in a fixed order and the first match wins; an empty string means
// that none matched.
QString ControlInterface::WidgetGeometry(const QString& windowTitle, const QString& text) {
    auto where = [](const QWidget* control) {
        const QPoint origin = control->mapToGlobal(QPoint(0, 0));
        return QString("%1 %2 %3 %4").arg(origin.x()).arg(origin.y()).arg(control->width()).arg(control->height());
    };
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || window->windowTitle() != windowTitle) continue;
        for (Form::SettingsRow* row : window->findChildren<Form::SettingsRow*>()) {
            // A row's title stands for the control beside it. This search must precede the label
            // search, which would find the title itself.
            QWidget* control = row->accessory();
            if (row->titleLabel()->text() == text && control && control->isVisible()) return where(control);
        }
        for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
            if (button->text() == text && button->isVisible()) return where(button);
        }
        for (QListWidget* list : window->findChildren<QListWidget*>()) {
            for (QListWidgetItem* item : list->findItems(text, Qt::MatchExactly)) {
                // Items are not widgets: their rectangle is relative to the list's viewport, so it
                // is mapped from there.
                const QRect r = list->visualItemRect(item);
                const QPoint origin = list->viewport()->mapToGlobal(r.topLeft());
                return QString("%1 %2 %3 %4").arg(origin.x()).arg(origin.y()).arg(r.width()).arg(r.height());
            }
        }
        for (QLabel* label : window->findChildren<QLabel*>()) {
            if (label->isVisible() && label->text() == text) return where(label);
        }
        // A text input by its class name ("QPlainTextEdit", "QLineEdit").
        for (QWidget* input : window->findChildren<QWidget*>()) {
            if (input->isVisible() && text == QLatin1String(input->metaObject()->className())) return where(input);
        }
        // A control by its object name ("switch:org.gnome.gedit"), scrolled into view as a user would.
        if (QWidget* named = window->findChild<QWidget*>(text)) {
            // Only the nearest enclosing scroll area is moved, and before the position is read, so
            // the result is where the control ends up.
            for (QWidget* up = named->parentWidget(); up; up = up->parentWidget()) {
                if (auto* area = qobject_cast<QScrollArea*>(up)) {
                    area->ensureWidgetVisible(named);
                    break;
                }
            }
            if (named->isVisible()) return where(named);
        }
    }
    return {};
}

QString ControlInterface::ModelLine() {
    return QString::fromStdString(app_.modelLine());
}

}  // namespace murvel
