/*
 * Notices when the window behind a text field stops being the focused one, and reports pointer
 * presses made meanwhile. While the ghost or the button shows, update() keeps one timer pending
 * and check() compares the focused window with a reference taken at the first look after a field's
 * report. A difference sets away_, which stops the polling until the field reports again. Button
 * presses take another path, from a GLib file descriptor source through drain() to a callback.
 */
#include "InputMethod/WindowWatch.hpp"

#include "InputMethod/ImeTrace.hpp"

#include <glib-unix.h>

namespace murvel::InputMethod {

X11FocusedWindow::X11FocusedWindow() = default;
X11FocusedWindow::~X11FocusedWindow() = default;

std::optional<WindowPlace> X11FocusedWindow::place() {
    // A broken connection is replaced within the same call; if opening fails, the next call tries
    // again.
    if (display_ && display_->broken()) display_.reset();
    if (!display_) display_ = X11Window::Display::open();
    if (!display_) return std::nullopt;
    const auto focus = display_->focus();
    if (!focus || *focus == display_->root()) return std::nullopt;
    const auto origin = display_->origin(*focus);
    if (!origin) return std::nullopt;
    return WindowPlace{*focus, *origin};
}

WindowWatch::WindowWatch(std::shared_ptr<MainLoop> loop, WindowPlaceSource focusedWindow,
                         std::function<bool()> ownWindowFocused, std::function<void()> onLeft)
    : loop_(std::move(loop)),
      focusedWindow_(std::move(focusedWindow)),
      ownWindowFocused_(std::move(ownWindowFocused)),
      onLeft_(std::move(onLeft)) {}

WindowWatch::~WindowWatch() {
    if (timer_) loop_->cancelTimer(timer_);
}

void WindowWatch::setGhostShown(bool shown) {
    ghostShown_ = shown;
    update();
}

void WindowWatch::setButtonShown(bool shown) {
    buttonShown_ = shown;
    update();
}

void WindowWatch::fieldFocused() {
    // Forgotten here so that update() takes the window from its next look; fieldReported() alone
    // keeps it.
    fieldWindow_.reset();
    fieldReported();
}

void WindowWatch::fieldReported() {
    away_ = false;
    haveReference_ = false;
    elsewhere_ = false;
    update();
}

void WindowWatch::update() {
    const bool watching = (ghostShown_ || buttonShown_) && !away_;
    if (!watching) {
        if (timer_) loop_->cancelTimer(timer_);
        timer_ = 0;
        return;
    }
    std::chrono::milliseconds wait = interval;
    if (!haveReference_) {
        // Taken once per report of the field, not on every look.
        reference_ = focusedWindow_();
        haveReference_ = true;
        if (reference_ && !fieldWindow_) fieldWindow_ = reference_->window;
        // With the field in window 5 and window 9 focused when its late report arrives, the
        // reference is 9 and this is true.
        elsewhere_ = fieldWindow_ && (!reference_ || reference_->window != *fieldWindow_);
        if (elsewhere_) {
            // Left on the next turn of the loop, not from inside the show that called us.
            if (timer_) loop_->cancelTimer(timer_);
            timer_ = 0;
            wait = std::chrono::milliseconds{0};
        }
    }
    // A pending look keeps its time, so repeated shows cannot keep putting it off.
    if (timer_) return;
    std::weak_ptr<int> alive = alive_;
    timer_ = loop_->startTimer(wait, [this, alive] {
        if (!alive.lock()) return;
        // Cleared before check(), whose update() would otherwise take the timer for pending and
        // end the polling.
        timer_ = 0;
        check();
    });
}

void WindowWatch::check() {
    if (!(ghostShown_ || buttonShown_) || away_) return;
    const bool own = ownWindowFocused();
    // Two empty places compare equal, so having no focused window throughout counts as no change.
    if (!own && !elsewhere_ && focusedWindow_() == reference_) {
        update();
        return;
    }
    imeTrace("the field's window %s", own ? "gave the focus to one of ours" : "lost the focus or moved");
    // Set before the callback, so that hiding or showing from inside it starts no new timer.
    away_ = true;
    if (onLeft_) onLeft_();
}

void WindowWatch::buttonPressed() {
    if (!ghostShown_) return;
    if (pointerOnOwnWindow_ && pointerOnOwnWindow_()) return;
    imeTrace("a button was pressed while the ghost window stood");
    if (onPressed_) onPressed_();
}

X11ButtonWatch::X11ButtonWatch(std::function<void()> pressed)
    : presses_(X11Window::ButtonPresses::open()), pressed_(std::move(pressed)) {
    if (!presses_) {
        imeTrace("no button presses: the display has no XInput 2.1");
        return;
    }
    // The setup's round trips may have queued events already.
    presses_->takePresses();
    source_ = g_unix_fd_add(
        presses_->fileDescriptor(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer self) -> gboolean { return static_cast<X11ButtonWatch*>(self)->drain(); }, this);
}

X11ButtonWatch::~X11ButtonWatch() {
    if (source_) g_source_remove(source_);
}

bool X11ButtonWatch::drain() {
    const int presses = presses_->takePresses();
    if (presses_->broken()) {
        // Returning false makes GLib remove the source, so the destructor must not remove it
        // again.
        source_ = 0;
        return false;
    }
    if (presses > 0 && pressed_) pressed_();
    return true;
}

void WatchedButton::show(const Rect& caret) {
    if (watch_->away() || watch_->ownWindowFocused()) {
        hide();
        return;
    }
    button_->show(caret);
    watch_->setButtonShown(true);
}

void WatchedButton::hide() {
    button_->hide();
    watch_->setButtonShown(false);
}

}  // namespace murvel::InputMethod
