#pragma once

// Our windows over another application's (the ghost window, the accessory
// button) stay put when that application's window loses the keyboard focus
// or moves, and Qt 5's IBus module tells the input method of neither: it
// sends no focus-out when its window is deactivated. While one of ours shows,
// the watch looks at the focused X11 window every so often; once it is
// another one, has moved, or one of Murvel's own windows (its menu, its
// settings) has the focus, it calls `onLeft` (the pipeline then drops the
// ghost as on a focus change) and the button stays hidden until the field
// tells of itself again (a focus, a caret or text report; a report from a
// window that is no longer the focused one brings nothing back over it).
//
// A click moves the caret, and Firefox, Thunderbird and Writer tell the input
// method of the new one only with the next key: while the ghost window
// stands, any pointer button pressed on the display (but on one of Murvel's
// own windows) calls `onPressed`, and the pipeline drops the ghost as on a
// focus change, so that a Tab after the click is the application's own.

#include "MurvelAppCore/AccessoryPresenting.hpp"
#include "MurvelAppCore/MainLoop.hpp"
#include "MurvelCore/Geometry.hpp"
#include "X11Window/ButtonPresses.hpp"
#include "X11Window/FocusedWindow.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace murvel::InputMethod {

// The window with the keyboard focus and where it is on screen.
struct WindowPlace {
    std::uint32_t window = 0;
    Point origin;
    friend bool operator==(const WindowPlace&, const WindowPlace&) = default;
};
using WindowPlaceSource = std::function<std::optional<WindowPlace>()>;

// The X11 display's focused window, over one connection kept open (main
// thread only); nothing without a display or a focused window.
class X11FocusedWindow {
public:
    X11FocusedWindow();
    ~X11FocusedWindow();
    X11FocusedWindow(const X11FocusedWindow&) = delete;
    X11FocusedWindow& operator=(const X11FocusedWindow&) = delete;
    std::optional<WindowPlace> place();

private:
    std::optional<X11Window::Display> display_;
};

class WindowWatch {
public:
    static constexpr std::chrono::milliseconds interval{100};

    WindowWatch(std::shared_ptr<MainLoop> loop, WindowPlaceSource focusedWindow, std::function<bool()> ownWindowFocused,
                std::function<void()> onLeft);
    ~WindowWatch();
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    void setGhostShown(bool shown);
    // A pointer button was pressed somewhere on the display.
    void buttonPressed();
    void setOnPressed(std::function<void()> onPressed) { onPressed_ = std::move(onPressed); }
    // Whether the pointer is over one of Murvel's own windows (the accessory
    // button): a press there is ours. Unset: never.
    void setPointerOnOwnWindow(std::function<bool()> onOwn) { pointerOnOwnWindow_ = std::move(onOwn); }
    void setButtonShown(bool shown);
    // A field took the focus: its window is the one focused when ours next shows.
    void fieldFocused();
    // The focused field told of its caret or text. Such a report can be on its
    // way while another window takes the focus, so it keeps the field's window.
    void fieldReported();
    // The field's window lost the focus or moved since the field last told of itself.
    bool away() const { return away_; }
    bool ownWindowFocused() const { return ownWindowFocused_ && ownWindowFocused_(); }

private:
    void update();
    void check();

    std::shared_ptr<MainLoop> loop_;
    WindowPlaceSource focusedWindow_;
    std::function<bool()> ownWindowFocused_;
    std::function<void()> onLeft_;
    std::function<void()> onPressed_;
    std::function<bool()> pointerOnOwnWindow_;
    bool ghostShown_ = false;
    bool buttonShown_ = false;
    bool away_ = false;
    bool haveReference_ = false;
    std::optional<WindowPlace> reference_;
    // The field's window since its focus-in, once known.
    std::optional<std::uint32_t> fieldWindow_;
    // Ours showed while another window than the field's had the focus.
    bool elsewhere_ = false;
    MainLoop::TimerID timer_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The display's button presses (X11Window::ButtonPresses), read on the GLib
// main loop as they come; each batch of them calls `pressed`. Nothing happens
// without a display that speaks XInput 2.1.
class X11ButtonWatch {
public:
    explicit X11ButtonWatch(std::function<void()> pressed);
    ~X11ButtonWatch();
    X11ButtonWatch(const X11ButtonWatch&) = delete;
    X11ButtonWatch& operator=(const X11ButtonWatch&) = delete;
    bool watching() const { return source_ != 0; }

private:
    // Whether to keep watching.
    bool drain();
    std::optional<X11Window::ButtonPresses> presses_;
    std::function<void()> pressed_;
    unsigned source_ = 0;
};

// The accessory button, kept hidden while the watch finds the field's window
// away or one of Murvel's own windows focused.
class WatchedButton final : public AccessoryPresenting {
public:
    WatchedButton(std::shared_ptr<AccessoryPresenting> button, std::shared_ptr<WindowWatch> watch)
        : button_(std::move(button)), watch_(std::move(watch)) {}
    void setOnClick(std::function<void()> onClick) override { button_->setOnClick(std::move(onClick)); }
    void show(const Rect& caret) override;
    void hide() override;

private:
    std::shared_ptr<AccessoryPresenting> button_;
    std::shared_ptr<WindowWatch> watch_;
};

}  // namespace murvel::InputMethod
