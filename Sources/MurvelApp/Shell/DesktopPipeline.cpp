#include "MurvelApp/Shell/DesktopPipeline.hpp"

#include <QApplication>
#include <QCursor>
#include <QWidget>
#include <QGuiApplication>
#include <QTimer>

#include <cstdio>

#include "InputMethod/AccessibilityThread.hpp"
#include "InputMethod/AppIdentity.hpp"
#include "InputMethod/DesktopAdapters.hpp"
#include "OverlayUI/QtAccessoryButton.hpp"
#include "OverlayUI/QtGhostOverlay.hpp"
#include "OverlayUI/QtPasteboardInserter.hpp"
#include "OverlayUI/XwaylandAccessoryButton.hpp"
#include "OverlayUI/XwaylandGhostOverlay.hpp"
#include "ScreenText/ScreenTextProvider.hpp"
#include "ScreenText/TesseractRecognizer.hpp"
#include "ScreenText/X11WindowCapture.hpp"
#include "X11Window/FocusedWindow.hpp"

namespace murvel {

namespace {

// Every adapter the coordinator gets shares ownership of one holder, so the
// engine's session outlives the reader, ghost and inserter that refer to it,
// whatever order the coordinator drops them in.
template <typename T>
std::shared_ptr<T> heldBy(const std::shared_ptr<InputMethod::DesktopAdapters>& holder, const std::shared_ptr<T>& p) {
    return p ? std::shared_ptr<T>(holder, p.get()) : nullptr;
}

std::optional<PipelineAdapters> makeDesktopAdapters(bool startedByDaemon) {
    InputMethod::DesktopParts parts;
    parts.registration.startedByDaemon = startedByDaemon;
    // Both are windows placed at another application's caret, which only X11
    // allows; a Wayland window would be put anywhere by the compositor.
    if (OverlayUI::QtGhostOverlay::available()) {
        parts.overlay = std::make_shared<OverlayUI::QtGhostOverlay>();
        parts.accessory = std::make_shared<OverlayUI::QtAccessoryButton>();
        parts.fontMeasure.families = OverlayUI::defaultFontFamilies;
        parts.fontMeasure.advance = OverlayUI::textAdvance;
        parts.ghostTextWidth = OverlayUI::ghostTextWidth;
        auto focused = std::make_shared<InputMethod::X11FocusedWindow>();
        parts.focusedWindow = [focused] { return focused->place(); };
        parts.buttonPresses = true;
        // Our windows that take clicks (the accessory button, menus); not the
        // ghost, which every click passes through.
        parts.pointerOnOwnWindow = [] {
            const QPoint at = QCursor::pos();
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (!w->isVisible() || w->testAttribute(Qt::WA_TransparentForMouseEvents) ||
                    w->windowFlags().testFlag(Qt::WindowTransparentForInput))
                    continue;
                if (w->frameGeometry().contains(at)) return true;
            }
            return false;
        };
    } else if (auto xwayland = OverlayUI::XwaylandGhostOverlay::connect()) {
        // On Wayland the compositor's own X server can show windows where it
        // is told, for the carets the compositor reports (GNOME Shell's input
        // method): the ghost's and the accessory button's. No X window holds
        // the focus there to watch, so clicks and window changes reach them
        // through the client's own reports.
        parts.overlay = std::move(xwayland);
        parts.accessory = OverlayUI::XwaylandAccessoryButton::connect();
        parts.overlayReach = InputMethod::OverlayReach::xwayland;
        parts.fontMeasure.families = OverlayUI::defaultFontFamilies;
        parts.fontMeasure.advance = OverlayUI::textAdvance;
        parts.ghostTextWidth = OverlayUI::ghostTextWidth;
    }
    // The accessibility tree gives the role (password fields), label, title and
    // GTK 4's caret; without an AT-SPI bus the field is read from IBus alone.
    parts.accessibility = InputMethod::AtspiThread::start();
    parts.windowOrigin = X11Window::focusedWindowOrigin;
    parts.identity = std::make_shared<InputMethod::AppIdentityResolver>(InputMethod::AppIdentityResolver::systemSources());
    // Murvel's own settings and first-run windows, and its menu open: their
    // keys are the user's alone.
    parts.ownWindowFocused = [] {
        return QGuiApplication::focusWindow() != nullptr || QApplication::activePopupWidget() != nullptr;
    };
    parts.makePasteboardInserter = [](std::function<bool()> sendPaste) {
        return std::make_shared<OverlayUI::QtPasteboardInserter>(std::move(sendPaste));
    };
    auto accessibility = parts.accessibility;
    auto holder = std::make_shared<InputMethod::DesktopAdapters>(InputMethod::makeDesktopAdapters(std::move(parts)));
    // Another agent claimed the session's component name first (both started at once, as the login
    // item and the one the daemon starts for Murvel's input source can): this one ends as it would
    // have at its start, before it touched the input sources.
    holder->service->onAnotherAgent = [] {
        std::fprintf(stderr, "murvel: %s\n", InputMethod::kAnotherAgentRuns);
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    };
    // On-screen text only where other windows can be captured (X11); the
    // coordinator turns it on and off with the settings.
    if (ScreenText::windowCaptureAvailable()) {
        holder->coordinator.screenText = std::make_shared<ScreenText::ScreenTextProvider>(
            holder->loop, ScreenText::captureFocusedX11Window, std::make_shared<ScreenText::TesseractRecognizer>(),
            X11Window::focusedWindowClass);
    }
    const CoordinatorAdapters& c = holder->coordinator;
    PipelineAdapters out;
    out.coordinator = c;
    out.coordinator.loop = heldBy(holder, c.loop);
    out.coordinator.keys = heldBy(holder, c.keys);
    out.coordinator.focus = heldBy(holder, c.focus);
    out.coordinator.fieldReader = heldBy(holder, c.fieldReader);
    out.coordinator.overlay = heldBy(holder, c.overlay);
    out.coordinator.inserter = heldBy(holder, c.inserter);
    out.coordinator.accessory = heldBy(holder, c.accessory);
    out.coordinator.screenText = heldBy(holder, c.screenText);
    out.accessibility = std::move(accessibility);
    std::weak_ptr<InputMethod::DesktopAdapters> held = holder;
    out.inputMethodConnection = [held] {
        auto h = held.lock();
        return h && h->service ? h->service->connection() : InputMethod::ConnectionRecord{};
    };
    return out;
}

}  // namespace

PipelineFactory desktopPipelineFactory(bool startedByDaemon) {
    return coordinatorPipelineFactory([startedByDaemon] { return makeDesktopAdapters(startedByDaemon); });
}

}  // namespace murvel
