#pragma once

// Every pointer button pressed on the X11 display, whichever window it goes
// to: XInput 2's raw events on the root window, which need no grab and take
// nothing from the application that gets the click (from version 2.1 they
// come even while another client holds a grab).

#include "X11Window/FocusedWindow.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace murvel::X11Window {

class ButtonPresses {
public:
    // Nothing without a DISPLAY, when its server does not answer, or when it
    // lacks XInput 2.1.
    static std::optional<ButtonPresses> open();

    // Readable when events have come; for the caller's main loop.
    int fileDescriptor() const;
    // Reads every event that has come, without blocking: how many of them
    // were button presses (a press may count twice: its device and the
    // pointer it moves both report it).
    int takePresses();
    // The server went away: nothing will come any more.
    bool broken() const;

private:
    explicit ButtonPresses(Display display) : display_(std::move(display)) {}
    Display display_;
    std::uint8_t opcode_ = 0;  // XInput's major opcode on this server
};

}  // namespace murvel::X11Window
