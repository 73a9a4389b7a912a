#pragma once

// Everything the coordinator needs on this desktop, wired once: the GLib
// main loop, the input-method engine as key and focus source, the field
// reader over IBus (and AT-SPI when given), the ghost per client and the
// inserter. The host adds the toolkit pieces it has (overlay window,
// accessory button, pasteboard inserter) and constructs the coordinator.

#include "ContextCapture/FieldReader.hpp"
#include "InputMethod/GLibMainLoop.hpp"
#include "InputMethod/ImeFieldReader.hpp"
#include "InputMethod/ImeGhostRenderer.hpp"
#include "InputMethod/InputMethodService.hpp"
#include "InputMethod/WindowWatch.hpp"
#include "MurvelAppCore/Coordinator.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace murvel::InputMethod {

struct DesktopParts {
    std::shared_ptr<GhostRendering> overlay;         // for Qt and other clients; null without an X display
    // An X11 session's overlay, or one on Xwayland from a Wayland session.
    OverlayReach overlayReach = OverlayReach::x11;
    std::shared_ptr<AccessoryPresenting> accessory;  // null: none
    // The accessibility tree, on its thread (AtspiThread::start()). Null: IBus alone.
    std::shared_ptr<AccessibilityRunner> accessibility;
    // The focused window's screen origin (X11), for GTK 4's window-relative positions.
    WindowOrigin windowOrigin;
    // Makes the pasteboard inserter around the engine's paste shortcut.
    std::function<std::shared_ptr<TextInserting>(std::function<bool()> sendPaste)> makePasteboardInserter;
    std::shared_ptr<ScreenTextProviding> screenText;
    RegistrationOptions registration;
    // Names the focused application by its desktop id; null: by program name.
    std::shared_ptr<AppIdentityResolver> identity;
    // One of this process's windows has the keyboard focus (its toolkit's view).
    std::function<bool()> ownWindowFocused;
    // Text as the overlay draws it: names the font of a field whose tree gives
    // none from its glyphs. Unset: such a field keeps no font.
    FontMeasure fontMeasure;
    // The width of a ghost's text as the overlay draws it; null: estimated.
    std::function<double(std::string_view text, const Rect& caret, const TextStyle& style)> ghostTextWidth;
    // The focused window and its place (X11): the ghost window and the button
    // go once the field's window loses the focus or moves. Null: never.
    WindowPlaceSource focusedWindow;
    // Watch the X11 display's button presses (with the focused window): a
    // click drops the ghost window at once.
    bool buttonPresses = false;
    // Whether the pointer is over one of this process's windows (the accessory button).
    std::function<bool()> pointerOnOwnWindow;
};

struct DesktopAdapters {
    std::shared_ptr<GLibMainLoop> loop;
    std::shared_ptr<InputMethodService> service;
    std::shared_ptr<ImeGhostRenderer> ghost;
    std::shared_ptr<ImeFieldReader> reader;
    std::shared_ptr<WindowWatch> windowWatch;  // null without an overlay or a focused-window source
    std::shared_ptr<X11ButtonWatch> buttons;   // null unless asked for
    CoordinatorAdapters coordinator;
};

DesktopAdapters makeDesktopAdapters(DesktopParts parts);

}  // namespace murvel::InputMethod
