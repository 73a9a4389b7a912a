#pragma once

// Captures the window that has the keyboard focus on the X11 display, scaled
// so that its longer side is at most 1400 pixels. Wayland offers no such
// capture to ordinary clients: there the capture gives nothing.

#include "MurvelCore/Geometry.hpp"
#include "ScreenText/ScreenTextProvider.hpp"

namespace murvel::ScreenText {

// The pure scaling rule: the size an image of `width` × `height` is captured at.
struct ScaledSize {
    int width;
    int height;
};
ScaledSize captureSize(int width, int height, int longestSide = 1400);

// Opens its own connection per call (it runs on the capture thread); nothing
// without a display, without a focused window, or for windows of 80 pixels
// or less on a side. The application id is the window's WM_CLASS class.
std::optional<CapturedWindow> captureFocusedX11Window();

// The screen position of the window with the keyboard focus (the window
// itself, inside any frame the window manager adds); nothing without X11.
std::optional<Point> focusedX11WindowOrigin();

// The WM_CLASS class of the focused top-level window, the same id a capture
// names its application by; nothing without a display or a focused window.
std::optional<std::string> focusedX11WindowClass();

// Whether the session's X display answers (a connection to DISPLAY opens).
bool x11DisplayAnswers();

// Whether this session lets an ordinary client capture other windows: an X11
// display that answers and is not Wayland's compatibility server. The one
// answer both the pipeline and `--doctor` give.
bool windowCaptureAvailable();

}  // namespace murvel::ScreenText
