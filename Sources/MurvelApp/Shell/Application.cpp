#include "MurvelApp/Shell/Application.hpp"

#include <dlfcn.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QOpenGLContext>
#include <QProcess>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "ContextCapture/ClipboardContext.hpp"
#include "ModelRuntime/ModelsDirectory.hpp"
#include "MurvelApp/Permissions/DesktopAccess.hpp"
#include "MurvelApp/ResourceProbe.hpp"
#include "MurvelApp/Shell/AppDelegate.hpp"
#include "MurvelApp/Shell/ControlInterface.hpp"
#include "ModelRuntime/ModelSelection.hpp"
#include "MurvelBase/DesktopSession.hpp"
#include "MurvelBase/Switches.hpp"
#include "X11Window/FocusedWindow.hpp"
#include "MurvelBase/MurvelLog.hpp"
#include "MurvelCore/UserDefaults.hpp"
#include "MurvelCore/Version.hpp"
#include "OverlayUI/QtClipboardReader.hpp"
#include "SettingsUI/Icons.hpp"


namespace murvel {

namespace {

// The agent while its event loop runs, for the end of the session below.
AppDelegate* runningDelegate = nullptr;
void* displayConnection = nullptr;  // Qt's xcb connection; null off X11

// The X display closed under the agent (the session ended): Qt's X11 support
// then ends the process with exit(1) from inside the event loop, which would
// leave the model's and the accessibility tree's threads running into the
// static destructors. Seen from here (an exit handler) with the connection
// broken, the agent stops as from its menu and ends with 0; any other exit
// passes unchanged.
void endWithTheDisplay() {
    if (!runningDelegate || !displayConnection) return;
    using HasError = int (*)(void*);
    auto hasError = reinterpret_cast<HasError>(::dlsym(RTLD_DEFAULT, "xcb_connection_has_error"));
    if (!hasError || hasError(displayConnection) == 0) return;
    AppDelegate* delegate = runningDelegate;
    runningDelegate = nullptr;
    static const Logger logger(std::string(MurvelLog::subsystem), "startup");
    logger.notice("the X display closed: Murvel ends");
    delegate->quit();
    std::fflush(nullptr);
    ::_exit(0);
}

// SIGTERM and SIGHUP (a logout, systemd stopping the session) end the agent
// as "Quit Murvel" does: the engine unregistered, no write cut short.
gboolean quitOnSignal(gpointer data) {
    static_cast<AppDelegate*>(data)->quit();
    return G_SOURCE_CONTINUE;  // removed with the event loop's end
}

const char* nonEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Whether Qt will find a display: an X server that accepts us, or a Wayland socket.
// Without one Qt aborts the process with advice to reinstall.
bool hasDesktopSession() {
    if (const char* platform = nonEmpty("QT_QPA_PLATFORM")) {
        const std::string_view chosen(platform);
        // offscreen, minimal, vnc, …: no desktop needed.
        if (!chosen.starts_with("xcb") && !chosen.starts_with("wayland")) return true;
    }
    return X11Window::displayAnswers() || DesktopSession::waylandSocketExists();
}

}  // namespace

int runApplication(const PipelineFactory& pipelineFactory) {
    if (!hasDesktopSession()) {
        std::cerr << "murvel: the agent needs a desktop session (X11 or Wayland); no display could be opened "
                     "(DISPLAY and WAYLAND_DISPLAY name none). Run it inside your desktop session.\n";
        return 1;
    }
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
    env.settingsFileNotice = defaults->readNotice();
    env.defaults = std::move(defaults);
    env.pipelineFactory = pipelineFactory;
    env.modelsDirectory = ModelsDirectory::defaultLocation();
    env.physicalMemoryBytes = ProcessInfo::physicalMemoryBytes();
    env.pinnedModelID = ModelSelection::pinnedModel();
    env.debugMode = Switches::flag(Switches::Switch::debug);
    const bool testHooks = Switches::flag(Switches::Switch::testHooks);
    env.launchedAtLogin = Switches::flag(Switches::Switch::atLogin);
    env.showTray = QSystemTrayIcon::isSystemTrayAvailable() || !testHooks;

    AppDelegate delegate(std::move(env));
    ControlInterface control(delegate);
    if (testHooks) control.registerOnSessionBus();
    delegate.applicationDidFinishLaunching();
    if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>()) displayConnection = x11->connection();
    runningDelegate = &delegate;
    // Windows destroyed in that handler ask for the current GL context, whose
    // per-thread store Qt makes on first use: made after the handler is
    // registered, it would be gone by the time the handler runs.
    (void)QOpenGLContext::currentContext();
    static bool handlerSet = false;
    if (!handlerSet) handlerSet = std::atexit(endWithTheDisplay) == 0;
    const guint term = g_unix_signal_add(SIGTERM, quitOnSignal, &delegate);
    const guint hangUp = g_unix_signal_add(SIGHUP, quitOnSignal, &delegate);
    const int code = QApplication::exec();
    runningDelegate = nullptr;
    g_source_remove(term);
    g_source_remove(hangUp);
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
