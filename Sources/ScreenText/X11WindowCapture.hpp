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

// Whether this session lets an ordinary client capture other windows: an X11
// display that answers in a session that is not Wayland (whose compatibility
// server shows X11 clients only). The one answer both the pipeline and
// `--doctor` give.
bool windowCaptureAvailable();

}  // namespace murvel::ScreenText
