#pragma once

#include <QObject>
#include <QStringList>

namespace murvel {

class AppDelegate;

// The status menu over the session bus ("app.murvel.Murvel" at
// "/app/murvel/Murvel"), so that the desktop tests can read and choose its
// items without a tray host. Registered only with the MURVEL_TEST_HOOKS flag
// on. Any client of the session bus may call it, so it answers with menu
// titles, window titles and geometry only: never text the user typed, a
// suggestion, or what the agent copied.
class ControlInterface final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.murvel.Control")

public:
    explicit ControlInterface(AppDelegate& app);
    bool registerOnSessionBus();

public slots:
    QStringList MenuTitles();
    bool Activate(const QString& title);
    // Opens the status menu at the pointer, as a click on the tray icon does
    // (Escape closes it).
    void PopUpMenu();
    QString ModelLine();
    // The debug panel's record, with the word being typed, the window title and
    // the document's address given only as their lengths.
    QString DebugPanelText();
    // The field-diagnostics item, which the menu offers only in debug mode.
    void CopyFieldDiagnostics();
    // The titles of the application's visible windows.
    QStringList WindowTitles();
    // Where a control of the visible window with this title is on screen,
    // "x y width height": the control of the settings row titled `text`, else
    // the button titled so, the list item (a sidebar entry) or label of that text, or
    // the first text input of that class name ("QPlainTextEdit"), else the
    // control of that object name, scrolled into view; empty when the window
    // shows none of them.
    QString WidgetGeometry(const QString& windowTitle, const QString& text);

private:
    AppDelegate& app_;
};

}  // namespace murvel
