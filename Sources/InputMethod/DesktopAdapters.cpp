#include "InputMethod/DesktopAdapters.hpp"

#include "InputMethod/ImeAccessory.hpp"
#include "InputMethod/ImeFieldReader.hpp"
#include "InputMethod/ImeTextInserter.hpp"
#include "MurvelCore/FieldClassification.hpp"

namespace murvel::InputMethod {

namespace {

// What happens on a focus change, a caret move, a key, a click and the
// field's window leaving, each in the order it happens, before the pipeline
// hears of it. Parts a desktop lacks (the window watch) are left out.
struct EventOrder {
    std::weak_ptr<InputMethodService> service;
    std::weak_ptr<ImeFieldReader> reader;
    std::weak_ptr<ImeGhostRenderer> ghost;
    std::weak_ptr<WindowWatch> watch;
    std::function<void()> pipelineFocusChanged;
    std::function<void()> pipelineCaretMoved;
    std::function<bool(const KeyPress&)> pipelineKey;

    void focusChanged() {
        // The focused window is the field's from now on.
        if (auto held = watch.lock()) held->fieldFocused();
        leave();
    }
    // Left as a focus change would leave it, without the session's field
    // forgotten: the client has not said it lost the focus.
    void windowLeft() {
        if (service.lock()) leave();
    }
    void caretMoved() {
        if (auto held = watch.lock()) held->fieldReported();
        hideShellGhostAfterClick();
        if (auto held = reader.lock()) held->noteCaretMoved();
        if (pipelineCaretMoved) pipelineCaretMoved();
    }
    bool key(const KeyPress& press) {
        if (auto held = reader.lock()) held->noteKey(press);
        return pipelineKey && pipelineKey(press);
    }
    // A click: the caret is elsewhere, but the client tells where only with
    // its next key. The field stays the same one.
    void clicked() {
        if (!service.lock()) return;
        if (auto held = reader.lock()) held->noteClick();
        if (pipelineFocusChanged) pipelineFocusChanged();
    }

private:
    void leave() {
        // The identity is asked for as the focus arrives, before any key.
        if (auto held = reader.lock()) held->noteFocusChanged();
        if (pipelineFocusChanged) pipelineFocusChanged();
    }
    // GNOME Shell tells of a click only by a reset, and its client sends no
    // text until the next change: a ghost window standing there would
    // continue nothing (the ghost comes back with the client's next text).
    void hideShellGhostAfterClick() {
        auto s = service.lock();
        auto g = ghost.lock();
        if (!s || !g || g->lastSurface() != GhostSurface::overlay) return;
        const FieldState& f = s->session().field();
        if (f.surroundingStale && f.profile().screenCaretOnWayland) g->hide();
    }
};

}  // namespace

DesktopAdapters makeDesktopAdapters(DesktopParts parts) {
    DesktopAdapters d;
    d.loop = std::make_shared<GLibMainLoop>();
    d.service = std::make_shared<InputMethodService>(parts.registration);
    ImeSession& session = d.service->session();
    // The adapters refer to the session: the owner keeps the service alive
    // for as long as it keeps them.
    d.ghost = std::make_shared<ImeGhostRenderer>(session, parts.overlay, parts.overlayReach);
    d.reader = std::make_shared<ImeFieldReader>(session, parts.accessibility, parts.windowOrigin, d.loop);
    d.reader->setIdentityResolver(parts.identity);
    d.reader->setOwnWindowFocused(parts.ownWindowFocused);
    d.reader->setFontMeasure(parts.fontMeasure);
    d.reader->setGhostTextWidth(parts.ghostTextWidth);
    d.ghost->setOverlayPlace([reader = std::weak_ptr<ImeFieldReader>(d.reader)](const Rect& caret) {
        auto held = reader.lock();
        return held ? held->overlayPlace(caret) : std::optional<Rect>(caret);
    });
    auto order = std::make_shared<EventOrder>();
    order->service = d.service;
    order->reader = d.reader;
    order->ghost = d.ghost;
    order->pipelineFocusChanged = std::move(session.onFocusChanged);
    order->pipelineCaretMoved = std::move(session.onCaretMoved);
    order->pipelineKey = std::move(session.onKey);
    session.onFocusChanged = [order] { order->focusChanged(); };
    session.onCaretMoved = [order] { order->caretMoved(); };
    session.onKey = [order](const KeyPress& press) { return order->key(press); };
    // A caret that went elsewhere by itself starts afresh, as a new field does.
    d.reader->setOnCaretJumped(order->pipelineFocusChanged);
    // A read of the tree that brought a new caret is a caret move too.
    d.reader->setOnTreeText(order->pipelineCaretMoved);
    // Not even the empty preedit that asks GTK for its text, where a page would see it.
    d.service->engine().setPreeditAllowed([service = std::weak_ptr<InputMethodService>(d.service)] {
        auto held = service.lock();
        return held && !held->session().focusedClient().preeditMayJoinText();
    });
    {
        std::weak_ptr<ImeFieldReader> reader = d.reader;
        session.fieldIsMultiLine = [reader]() -> std::optional<bool> {
            auto held = reader.lock();
            return held ? held->fieldIsMultiLine() : std::optional<bool>(false);
        };
        d.service->passesAllKeys = [reader] {
            auto held = reader.lock();
            return held && held->isOwnApplication();
        };
    }
    if (parts.overlay && parts.focusedWindow) {
        std::weak_ptr<EventOrder> weakOrder = order;
        d.windowWatch = std::make_shared<WindowWatch>(d.loop, parts.focusedWindow, parts.ownWindowFocused, [weakOrder] {
            if (auto held = weakOrder.lock()) held->windowLeft();
        });
        order->watch = d.windowWatch;
        d.windowWatch->setPointerOnOwnWindow(parts.pointerOnOwnWindow);
        d.windowWatch->setOnPressed([weakOrder] {
            if (auto held = weakOrder.lock()) held->clicked();
        });
        if (parts.buttonPresses) {
            std::weak_ptr<WindowWatch> watch = d.windowWatch;
            d.buttons = std::make_shared<X11ButtonWatch>([watch] {
                if (auto held = watch.lock()) held->buttonPressed();
            });
        }
        std::weak_ptr<WindowWatch> watch = d.windowWatch;
        std::weak_ptr<ImeGhostRenderer> ghost = d.ghost;
        d.ghost->setOnChanged([watch, ghost] {
            auto w = watch.lock();
            auto g = ghost.lock();
            if (w && g) w->setGhostShown(g->lastSurface() == GhostSurface::overlay);
        });
    }
    std::shared_ptr<TextInserting> pasteboard;
    if (parts.makePasteboardInserter) {
        std::weak_ptr<InputMethodService> service = d.service;
        pasteboard = parts.makePasteboardInserter([service] {
            auto s = service.lock();
            return s && s->sendPasteShortcut();
        });
    }
    auto inserter = std::make_shared<ImeTextInserter>(session, parts.accessibility, pasteboard);

    d.coordinator.loop = d.loop;
    d.coordinator.keys = d.service->sharedKeys(d.service);
    d.coordinator.focus = d.service->sharedFocus(d.service);
    d.coordinator.fieldReader = d.reader;
    d.coordinator.overlay = d.ghost;
    d.coordinator.inserter = inserter;
    if (parts.accessory) {
        std::weak_ptr<ImeGhostRenderer> ghost = d.ghost;
        std::shared_ptr<AccessoryPresenting> button = parts.accessory;
        if (d.windowWatch) button = std::make_shared<WatchedButton>(button, d.windowWatch);
        // From a Wayland session the tree's places are the field's window's,
        // of no use beside a caret on the screen: neither its frame nor its
        // line, and the button only where the compositor reports the caret.
        const bool treeOnScreen = parts.overlayReach == OverlayReach::x11;
        if (!treeOnScreen) {
            std::weak_ptr<InputMethodService> service = d.service;
            button = std::make_shared<ReachedButton>(
                button,
                [service]() -> std::optional<ClientKind> {
                    auto s = service.lock();
                    return s ? std::optional<ClientKind>(s->session().field().kind) : std::nullopt;
                },
                parts.overlayReach);
        }
        CaretLineSource caretLine;
        if (treeOnScreen) {
            caretLine = [reader = std::weak_ptr<ImeFieldReader>(d.reader)](
                            std::function<void(std::optional<MeasuredLine>)> done) {
                if (auto held = reader.lock()) held->readCaretLine(std::move(done));
            };
        }
        auto accessory = std::make_shared<ImeAccessory>(
            button, d.reader,
            [ghost] {
                auto held = ghost.lock();
                return held ? held->shownText() : std::string();
            },
            parts.ghostTextWidth, caretLine, d.loop);
        accessory->setFieldFrameOnScreen(treeOnScreen);
        std::weak_ptr<ImeAccessory> weakAccessory = accessory;
        d.ghost->setOnChanged([weakAccessory, watched = d.ghost->onChanged()] {
            if (watched) watched();
            if (auto held = weakAccessory.lock()) held->ghostChanged();
        });
        d.coordinator.accessory = accessory;
    }
    d.coordinator.screenText = parts.screenText;
    std::shared_ptr<FieldReader> reader = d.reader;
    d.coordinator.frontmostBundleID = [reader]() -> std::optional<std::string> {
        auto app = reader->frontmostApplication();
        return app ? app->bundleID : std::nullopt;
    };
    return d;
}

}  // namespace murvel::InputMethod
