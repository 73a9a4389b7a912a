#include "MurvelApp/Shell/DesktopPipeline.hpp"

#include "InputMethod/GLibMainLoop.hpp"
#include "InputMethod/ImeFieldReader.hpp"
#include "InputMethod/ImeGhostRenderer.hpp"
#include "InputMethod/ImeTextInserter.hpp"
#include "InputMethod/InputMethodFrontend.hpp"
#include "OverlayUI/QtAccessoryButton.hpp"
#include "OverlayUI/QtGhostOverlay.hpp"
#include "ScreenText/ScreenTextProvider.hpp"
#include "ScreenText/TesseractRecognizer.hpp"
#include "ScreenText/X11WindowCapture.hpp"

namespace murvel {

namespace {

// Everything that works on the engine's session, destroyed before the
// service that owns the session; the service's end unregisters the engine.
struct DesktopParts {
    explicit DesktopParts(std::shared_ptr<InputMethod::InputMethodService> s)
        : service(std::move(s)),
          overlay(OverlayUI::QtGhostOverlay::available() ? std::make_shared<OverlayUI::QtGhostOverlay>() : nullptr),
          reader(service->session()),
          ghost(service->session(), overlay),
          inserter(service->session()) {}

    std::shared_ptr<InputMethod::InputMethodService> service;
    std::shared_ptr<GhostRendering> overlay;
    InputMethod::ImeFieldReader reader;
    InputMethod::ImeGhostRenderer ghost;
    InputMethod::ImeTextInserter inserter;
};

std::optional<PipelineAdapters> makeDesktopAdapters() {
    auto parts = std::make_shared<DesktopParts>(std::make_shared<InputMethod::InputMethodService>());
    PipelineAdapters adapters;
    CoordinatorAdapters& a = adapters.coordinator;
    a.loop = std::make_shared<InputMethod::GLibMainLoop>();
    a.keys = std::shared_ptr<KeySource>(parts, &parts->service->keys());
    a.focus = std::shared_ptr<FocusSource>(parts, &parts->service->focus());
    a.fieldReader = std::shared_ptr<FieldReader>(parts, &parts->reader);
    a.overlay = std::shared_ptr<GhostRendering>(parts, &parts->ghost);
    a.inserter = std::shared_ptr<TextInserting>(parts, &parts->inserter);
    a.accessory = std::make_shared<OverlayUI::QtAccessoryButton>();
    // On-screen text only where other windows can be captured (X11); the
    // coordinator turns it on and off with the settings.
    if (ScreenText::windowCaptureAvailable()) {
        a.screenText = std::make_shared<ScreenText::ScreenTextProvider>(
            a.loop, ScreenText::captureFocusedX11Window, std::make_shared<ScreenText::TesseractRecognizer>(),
            ScreenText::focusedX11WindowClass);
    }
    return adapters;
}

}  // namespace

PipelineFactory desktopPipelineFactory() {
    return coordinatorPipelineFactory(makeDesktopAdapters);
}

}  // namespace murvel
