#pragma once

// The X11 display and the window with the keyboard focus, read over xcb.
// Every question Murvel asks about another application's window starts here:
// where it is, what it calls itself, its pixels. Wayland lets no ordinary
// client see another's window: there the display is missing or is the
// compatibility server, which knows only X11 clients.

#include "MurvelCore/Geometry.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murvel::X11Window {

// An xcb reply, freed with the C allocator as xcb asks.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> reply(T* r) {
    return Reply<T>(r, &std::free);
}

// WM_CLASS: "instance\0class\0". A part the window leaves empty is nothing.
struct WindowClass {
    std::optional<std::string> instance, cls;
    friend bool operator==(const WindowClass&, const WindowClass&) = default;
};
WindowClass parseWindowClass(std::string_view value);

// What the focused top-level window says about its application.
struct WindowClues {
    std::optional<std::string> applicationID;  // _GTK_APPLICATION_ID
    std::optional<std::string> wmClassClass, wmClassInstance;
    std::optional<std::int64_t> pid;  // _NET_WM_PID
};

// One connection to DISPLAY and its default screen. Blocking round trips:
// each thread keeps its own.
class Display {
public:
    // Nothing without a DISPLAY or when its server does not answer.
    static std::optional<Display> open();

    xcb_connection_t* connection() const { return connection_.get(); }
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }
    // The server went away: the connection answers nothing any more.
    bool broken() const;

    // The window with the keyboard focus; nothing for None and PointerRoot.
    std::optional<xcb_window_t> focus() const;
    // Its ancestor that is a child of the root: the frame a window manager
    // adds, else the application's window itself.
    std::optional<xcb_window_t> topLevel(xcb_window_t window) const;
    // The window's top-left corner on the screen.
    std::optional<Point> origin(xcb_window_t window) const;

    xcb_atom_t atom(const char* name) const;
    std::optional<std::string> property(xcb_window_t window, xcb_atom_t name) const;
    std::optional<WindowClass> windowClass(xcb_window_t window) const;
    // Its class part; "" when it names none (a window manager's frame).
    std::string className(xcb_window_t window) const;
    // The first window from `window` up (the root left out) that names its
    // WM_CLASS: the focus may sit on a child of the application's window,
    // and a window manager's frame names none.
    std::optional<xcb_window_t> classedAncestor(xcb_window_t window) const;

private:
    Display() = default;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_{nullptr, &xcb_disconnect};
    const xcb_screen_t* screen_ = nullptr;
};

// Whether the session's X display answers (a connection to DISPLAY opens).
bool displayAnswers();

// Each over a connection of its own, for callers on any thread; nothing
// without a display or a focused window.
// The screen position of the focused window (the window itself, inside any
// frame: the toolkit counts from there).
std::optional<Point> focusedWindowOrigin();
// The WM_CLASS class of the focused top-level window.
std::optional<std::string> focusedWindowClass();
// The focused application window's clues (its class, GTK id and process).
std::optional<WindowClues> focusedWindowClues();

}  // namespace murvel::X11Window
