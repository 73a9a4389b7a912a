#include "InputMethod/DesktopAdapters.hpp"

#include "InputMethod/ImeAccessory.hpp"
#include "InputMethod/ImeFieldReader.hpp"
#include "InputMethod/ImeTextInserter.hpp"
#include "MurvelCore/FieldClassification.hpp"

namespace murvel::InputMethod {

DesktopAdapters makeDesktopAdapters(DesktopParts parts) {
    DesktopAdapters d;
    d.loop = std::make_shared<GLibMainLoop>();
    d.service = std::make_shared<InputMethodService>(parts.registration);
    ImeSession& session = d.service->session();
    // The adapters refer to the session: the owner keeps the service alive
    // for as long as it keeps them.
    d.ghost = std::make_shared<ImeGhostRenderer>(session, parts.overlay, parts.overlayReach);
    d.reader = std::make_shared<ImeFieldReader>(session, parts.accessibility, parts.windowOrigin);
    d.reader->setIdentityResolver(parts.identity);
    d.reader->setOwnWindowFocused(parts.ownWindowFocused);
    d.reader->setFontMeasure(parts.fontMeasure);
    d.reader->setGhostTextWidth(parts.ghostTextWidth);
    d.ghost->setPreeditMayJoinText([reader = std::weak_ptr<ImeFieldReader>(d.reader)] {
        auto held = reader.lock();
        return !held || held->preeditMayJoinText();
    });
    d.ghost->setShellCaretFollowsText([reader = std::weak_ptr<ImeFieldReader>(d.reader)] {
        auto held = reader.lock();
        return held && held->shellCaretFollowsText();
    });
    d.ghost->setOverlayPlace([reader = std::weak_ptr<ImeFieldReader>(d.reader)](const Rect& caret) {
        auto held = reader.lock();
        return held ? held->overlayPlace(caret) : std::optional<Rect>(caret);
    });
    // The pipeline's own focus change, before the reader and the watch wrap it.
    const std::function<void()> pipelineFocusChanged = session.onFocusChanged;
    {
        // The identity is asked for as the focus arrives, before any key.
        std::weak_ptr<ImeFieldReader> reader = d.reader;
        auto focusChanged = std::move(session.onFocusChanged);
        session.onFocusChanged = [reader, focusChanged] {
            if (auto held = reader.lock()) held->noteFocusChanged();
            if (focusChanged) focusChanged();
        };
        // A caret that went elsewhere by itself starts afresh, as a new field does.
        d.reader->setOnCaretJumped(focusChanged);
        auto caretMoved = std::move(session.onCaretMoved);
        session.onCaretMoved = [reader, caretMoved] {
            if (auto held = reader.lock()) held->noteCaretMoved();
            if (caretMoved) caretMoved();
        };
        // A read of the tree that brought a new caret is a caret move too.
        d.reader->setOnTreeText(caretMoved);
        // GNOME Shell tells of a click only by a reset, and its client sends
        // no text until the next change: a ghost window standing there would
        // continue nothing (the ghost comes back with the client's next text).
        std::weak_ptr<InputMethodService> service = d.service;
        std::weak_ptr<ImeGhostRenderer> ghost = d.ghost;
        session.onCaretMoved = [service, ghost, next = std::move(session.onCaretMoved)] {
            auto s = service.lock();
            auto g = ghost.lock();
            if (s && g && g->lastSurface() == GhostSurface::overlay) {
                const FieldState& f = s->session().field();
                if (f.surroundingStale && f.profile().screenCaretOnWayland) g->hide();
            }
            if (next) next();
        };
        auto key = std::move(session.onKey);
        session.onKey = [reader, key](const KeyPress& press) {
            if (auto held = reader.lock()) held->noteKey(press);
            return key && key(press);
        };
        // Not even the empty preedit that asks GTK for its text, where a page would see it.
        d.service->engine().setPreeditAllowed([reader] {
            auto held = reader.lock();
            return held && !held->preeditMayJoinText();
        });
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
        // Left as a focus change would leave it, without the session's
        // field forgotten: the client has not said it lost the focus.
        std::weak_ptr<InputMethodService> service = d.service;
        auto focusChanged = session.onFocusChanged;
        d.windowWatch = std::make_shared<WindowWatch>(d.loop, parts.focusedWindow, parts.ownWindowFocused,
                                                      [service, focusChanged] {
                                                          if (service.lock() && focusChanged) focusChanged();
                                                      });
        std::weak_ptr<WindowWatch> watch = d.windowWatch;
        session.onFocusChanged = [watch, focusChanged] {
            if (auto held = watch.lock()) held->fieldFocused();
            if (focusChanged) focusChanged();
        };
        auto caretMoved = std::move(session.onCaretMoved);
        session.onCaretMoved = [watch, caretMoved] {
            if (auto held = watch.lock()) held->fieldReported();
            if (caretMoved) caretMoved();
        };
        // A click: the caret is elsewhere, but the client tells where only
        // with its next key. The field stays the same one.
        d.windowWatch->setPointerOnOwnWindow(parts.pointerOnOwnWindow);
        d.windowWatch->setOnPressed([service, reader = std::weak_ptr<ImeFieldReader>(d.reader), pipelineFocusChanged] {
            if (!service.lock()) return;
            if (auto held = reader.lock()) held->noteClick();
            if (pipelineFocusChanged) pipelineFocusChanged();
        });
        if (parts.buttonPresses) {
            d.buttons = std::make_shared<X11ButtonWatch>([watch] {
                if (auto held = watch.lock()) held->buttonPressed();
            });
        }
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
