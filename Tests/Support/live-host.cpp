// The live pipeline as the desktop session tests run it: the input-method
// engine, the real coordinator and capture, the Qt overlay for Qt clients,
// and the shipped predictor chain on the tiny test model (loaded from the
// fixtures, never downloaded). Prints "host ready" once the engine is the
// global one and the model is resident, and one "latency-ms N" line per
// keystroke that was followed by a ghost (the first ghost drawn after it).
// It never prints typed text or suggestions.
#include "InputMethod/AccessibilityThread.hpp"
#include "InputMethod/DesktopAdapters.hpp"
#include "ModelRuntime/ModelRuntime.hpp"
#include "MurvelAppCore/Coordinator.hpp"
#include "MurvelBase/Switches.hpp"
#include "OverlayUI/QtGhostOverlay.hpp"
#include "OverlayUI/QtPasteboardInserter.hpp"
#include "PredictionEngine/DictionaryPredictor.hpp"
#include "PredictionEngine/FallbackPredictor.hpp"
#include "PredictionEngine/ShippedSetup.hpp"
#include "X11Window/FocusedWindow.hpp"
#include "TestSupport/FixtureDownloader.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace murvel;

namespace {

// Times keystroke → first ghost around the real renderer.
class TimedGhost final : public GhostRendering {
public:
    explicit TimedGhost(std::shared_ptr<GhostRendering> inner) : inner_(std::move(inner)) {}
    void keyPressed() { keyAt_ = std::chrono::steady_clock::now(); }
    void show(std::string_view text, const Rect& caret, const TextStyle& style) override {
        if (keyAt_) {
            auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *keyAt_).count();
            std::printf("latency-ms %.2f\n", ms);
            std::fflush(stdout);
            keyAt_.reset();
        }
        inner_->show(text, caret, style);
    }
    void hide() override { inner_->hide(); }

private:
    std::shared_ptr<GhostRendering> inner_;
    std::optional<std::chrono::steady_clock::time_point> keyAt_;
};

class TimedKeys final : public KeySource {
public:
    TimedKeys(std::shared_ptr<KeySource> inner, std::shared_ptr<TimedGhost> ghost)
        : inner_(std::move(inner)), ghost_(std::move(ghost)) {}
    void setHandler(Handler handler) override {
        inner_->setHandler([handler, ghost = ghost_](const KeyEvent& event) {
            if (event.kind == KeyEvent::Kind::character || event.kind == KeyEvent::Kind::deletion) ghost->keyPressed();
            return handler && handler(event);
        });
    }
    void setTakenKeys(std::vector<KeystrokeShortcut> taken) override { inner_->setTakenKeys(std::move(taken)); }
    bool start() override { return inner_->start(); }
    void stop() override { inner_->stop(); }

private:
    std::shared_ptr<KeySource> inner_;
    std::shared_ptr<TimedGhost> ghost_;
};

void quitOnSignal(int) {
    QCoreApplication::quit();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::signal(SIGTERM, quitOnSignal);
    std::signal(SIGINT, quitOnSignal);

    InputMethod::DesktopParts parts;
    if (OverlayUI::QtGhostOverlay::available()) parts.overlay = std::make_shared<OverlayUI::QtGhostOverlay>();
    parts.accessibility = InputMethod::AtspiThread::start();
    parts.windowOrigin = X11Window::focusedWindowOrigin;
    parts.makePasteboardInserter = [](std::function<bool()> sendPaste) {
        return std::make_shared<OverlayUI::QtPasteboardInserter>(std::move(sendPaste));
    };
    InputMethod::DesktopAdapters desktop = InputMethod::makeDesktopAdapters(parts);
    bool engineSet = false;
    desktop.service->onEngineSet = [&](bool ok) {
        engineSet = ok;
        if (!ok) std::fprintf(stderr, "host: the daemon refused the engine\n");
    };
    auto timedGhost = std::make_shared<TimedGhost>(desktop.coordinator.overlay);
    desktop.coordinator.overlay = timedGhost;
    desktop.coordinator.keys = std::make_shared<TimedKeys>(desktop.coordinator.keys, timedGhost);

    ModelChoice choice("test-org/tiny-qwen2-base", "Tiny", 1, true, ModelFamily::qwen2);
    // A private base: the runtime keeps its repacked weights' cache file below it.
    const testing::TemporaryFolder base("murvel-live-host");
    auto runtime = std::make_shared<ModelRuntime>(
        choice, base.path(), 120,
        ModelRuntime::Parts{std::make_shared<testing::FixtureDownloader>(), nullptr, nullptr});
    MurvelSettings settings;
    settings.accessoryButtonVisible = false;
    if (const auto debounce = Switches::text(Switches::Switch::hostDebounceMs))
        settings.debounceMilliseconds = std::atoi(debounce->c_str());
    ShippedSetup setup(choice, std::nullopt, settings.completionLength, settings.personaPrompt,
                       settings.appPersonaPrompts);
    auto predictor = std::make_shared<FallbackPredictor>(
        setup.predictor(runtime), std::make_shared<DictionaryPredictor>(DictionaryPredictor::defaultWords(),
                                                                        DictionaryPredictor::defaultPhrases()));

    auto coordinator =
        std::make_unique<Coordinator>(predictor, settings, settings.makePolicyStore(), std::move(desktop.coordinator));
    if (!coordinator->start()) {
        std::fprintf(stderr, "host: no input method: %s\n", desktop.service->lastError().c_str());
        return 1;
    }
    runtime->warm();
    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (engineSet && runtime->isResident()) {
            std::printf("host ready\n");
            std::fflush(stdout);
            ready.stop();
        }
    });
    ready.start(20);
    int rc = app.exec();
    coordinator->stop();
    coordinator.reset();
    return rc;
}
