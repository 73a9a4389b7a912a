#include "MurvelApp/Shell/Application.hpp"

#include <unistd.h>

#include <QApplication>
#include <QProcess>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ContextCapture/ClipboardContext.hpp"
#include "ModelRuntime/ModelsDirectory.hpp"
#include "MurvelApp/Permissions/DesktopAccess.hpp"
#include "MurvelApp/ResourceProbe.hpp"
#include "MurvelApp/Shell/AppDelegate.hpp"
#include "MurvelApp/Shell/ControlInterface.hpp"
#include "MurvelApp/Shell/ModelSelection.hpp"
#include "MurvelBase/MurvelLog.hpp"
#include "MurvelBase/Switches.hpp"
#include "MurvelCore/UserDefaults.hpp"
#include "MurvelCore/Version.hpp"
#include "OverlayUI/QtClipboardReader.hpp"
#include "SettingsUI/Icons.hpp"

namespace murvel {

int runApplication(const PipelineFactory& pipelineFactory) {
    static int argc = 1;
    static char name[] = "murvel";
    static char* argv[] = {name, nullptr};
    // Murvel's own windows type through IBus into Murvel's own engine. Qt's
    // IBus plug-in waits for each key's answer when IBUS_ENABLE_SYNC_MODE is
    // set (a common cure for GTK 4's reordering), and the answer would have
    // to come from this very main thread: every key in the settings window
    // would hang until the bus gave up. The plug-in reads the variable once,
    // as the application starts; programs started from here still get it.
    const QByteArray syncMode = qgetenv("IBUS_ENABLE_SYNC_MODE");
    qunsetenv("IBUS_ENABLE_SYNC_MODE");
    QApplication app(argc, argv);
    if (!syncMode.isNull()) qputenv("IBUS_ENABLE_SYNC_MODE", syncMode);
    QApplication::setApplicationName("Murvel");
    QApplication::setDesktopFileName(QString::fromUtf8(kApplicationIdentifier.data(), kApplicationIdentifier.size()));
    QApplication::setWindowIcon(Icons::murvel());
    // A tray agent: closing the settings or first-run window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // The clipboard context reads the desktop's clipboard from here on.
    ClipboardContext::installSharedPasteboard(std::make_shared<OverlayUI::QtClipboardReader>());

    AppDelegate::Environment env;
    env.access = makeSystemDesktopAccess();
    auto defaults = std::make_unique<FileUserDefaults>(FileUserDefaults::standardLocation());
    if (!defaults->lastError().empty()) {
        static const Logger logger(std::string(MurvelLog::subsystem), "settings");
        logger.error(defaults->lastError());
    }
    env.defaults = std::move(defaults);
    env.pipelineFactory = pipelineFactory;
    env.modelsDirectory = ModelsDirectory::defaultLocation();
    env.physicalMemoryBytes = ProcessInfo::physicalMemoryBytes();
    env.pinnedModelID = ModelSelection::pinnedModelID();
    env.debugMode = Switches::flag(Switches::Switch::debug);
    const bool testHooks = Switches::flag(Switches::Switch::testHooks);
    env.showTray = QSystemTrayIcon::isSystemTrayAvailable() || !testHooks;

    AppDelegate delegate(std::move(env));
    ControlInterface control(delegate);
    if (testHooks) control.registerOnSessionBus();
    delegate.applicationDidFinishLaunching();
    const int code = QApplication::exec();
    delegate.quit();
    ClipboardContext::installSharedPasteboard(nullptr);
    return code;
}

void startFreshProcessOfThisProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    std::string program(path, static_cast<std::size_t>(n));
    // After a package upgrade replaced the file, the link names the old one so.
    constexpr std::string_view replaced = " (deleted)";
    if (program.ends_with(replaced)) program.resize(program.size() - replaced.size());
    QProcess::startDetached(QString::fromLocal8Bit(program.data(), static_cast<qsizetype>(program.size())), {});
}

}  // namespace murvel
