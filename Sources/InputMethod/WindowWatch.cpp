#include "InputMethod/WindowWatch.hpp"

#include "InputMethod/ImeTrace.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace murvel::InputMethod {

namespace {

template <typename T>
std::unique_ptr<T, decltype(&std::free)> reply(T* r) {
    return std::unique_ptr<T, decltype(&std::free)>(r, &std::free);
}

}  // namespace

X11FocusedWindow::X11FocusedWindow() = default;

X11FocusedWindow::~X11FocusedWindow() {
    if (connection_) xcb_disconnect(static_cast<xcb_connection_t*>(connection_));
}

std::optional<WindowPlace> X11FocusedWindow::place() {
    auto* c = static_cast<xcb_connection_t*>(connection_);
    if (c && xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        c = nullptr;
        connection_ = nullptr;
    }
    if (!c) {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return std::nullopt;
        int screenNumber = 0;
        c = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return std::nullopt;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(c);
            return std::nullopt;
        }
        root_ = it.data->root;
        connection_ = c;
    }
    auto focus = reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus->focus == root_)
        return std::nullopt;
    auto moved =
        reply(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, focus->focus, root_, 0, 0), nullptr));
    if (!moved) return std::nullopt;
    return WindowPlace{focus->focus, Point{double(moved->dst_x), double(moved->dst_y)}};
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

void WindowWatch::fieldChanged() {
    away_ = false;
    haveReference_ = false;
    update();
}

void WindowWatch::update() {
    const bool watching = (ghostShown_ || buttonShown_) && !away_;
    if (!watching) {
        if (timer_) loop_->cancelTimer(timer_);
        timer_ = 0;
        return;
    }
    if (!haveReference_) {
        // Taken once per report of the field, not on every look.
        reference_ = focusedWindow_();
        haveReference_ = true;
    }
    if (timer_) return;
    std::weak_ptr<int> alive = alive_;
    timer_ = loop_->startTimer(interval, [this, alive] {
        if (!alive.lock()) return;
        timer_ = 0;
        check();
    });
}

void WindowWatch::check() {
    if (!(ghostShown_ || buttonShown_) || away_) return;
    const bool own = ownWindowFocused();
    if (!own && focusedWindow_() == reference_) {
        update();
        return;
    }
    imeTrace("the field's window %s", own ? "gave the focus to one of ours" : "lost the focus or moved");
    away_ = true;
    if (onLeft_) onLeft_();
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
