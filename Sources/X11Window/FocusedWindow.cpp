/*
 * Answers questions about X11 windows with blocking xcb requests: which window has the focus,
 * where it sits, and what its properties say about its application. Display holds the connection
 * and turns each missing or failed reply into an empty optional, so a window that vanishes between
 * two requests just ends the lookup. The free functions at the end open a Display, ask for the
 * focus first, walk up the window tree where they need the application's window, and close the
 * connection on return.
 */
#include "X11Window/FocusedWindow.hpp"

#include <cstring>

namespace murvel::X11Window {

namespace {

std::optional<std::string> nonEmpty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace

// "code\0Code\0" gives instance "code" and class "Code"; "\0Code\0" gives no instance but still
// the class. Without any NUL the whole value is the instance and the class stays empty.
WindowClass parseWindowClass(std::string_view value) {
    WindowClass parts;
    const auto nul = value.find('\0');
    parts.instance = nonEmpty(value.substr(0, nul));
    if (nul != std::string_view::npos) {
        const std::string_view rest = value.substr(nul + 1);
        parts.cls = nonEmpty(rest.substr(0, rest.find('\0')));
    }
    return parts;
}

std::optional<Display> Display::open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return std::nullopt;
    int screenNumber = 0;
    Display d;
    // xcb_connect returns a connection object even when it fails, and that object must be
    // disconnected too, so it gets its owner before the error check.
    d.connection_.reset(xcb_connect(name, &screenNumber));
    xcb_connection_t* c = d.connection_.get();
    if (xcb_connection_has_error(c)) return std::nullopt;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The screen number comes from the display name (":0.1" gives 1). A number past the last
    // screen leaves rem at 0, which the next check turns into nothing.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::nullopt;
    d.screen_ = it.data;
    return d;
}

bool Display::broken() const {
    return xcb_connection_has_error(connection()) != 0;
}

std::optional<xcb_window_t> Display::focus() const {
    xcb_connection_t* c = connection();
    auto focus = reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
    return focus->focus;
}

// Climbs one parent per round trip until the parent is the root. The root itself gives nothing,
// and 64 steps bound the wait on a very deep tree.
std::optional<xcb_window_t> Display::topLevel(xcb_window_t window) const {
    xcb_connection_t* c = connection();
    for (int depth = 0; depth < 64 && window != root() && window != XCB_NONE; ++depth) {
        auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree) return std::nullopt;
        if (tree->parent == root()) return window;
        window = tree->parent;
    }
    return std::nullopt;
}

std::optional<Point> Display::origin(xcb_window_t window) const {
    xcb_connection_t* c = connection();
    auto moved =
        reply(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root(), 0, 0), nullptr));
    if (!moved) return std::nullopt;
    return Point{double(moved->dst_x), double(moved->dst_y)};
}

xcb_atom_t Display::atom(const char* name) const {
    xcb_connection_t* c = connection();
    // The 1 asks only for an atom that already exists. A name no client has interned gives None,
    // and property() then returns without asking the server.
    auto r = reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::optional<std::string> Display::property(xcb_window_t window, xcb_atom_t name) const {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    xcb_connection_t* c = connection();
    // The length counts 32-bit units, so at most 4096 bytes are read and a longer value is cut
    // there.
    auto prop = reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    if (!prop || prop->type == XCB_ATOM_NONE) return std::nullopt;
    const int len = xcb_get_property_value_length(prop.get());
    if (len <= 0) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(prop.get())), static_cast<std::size_t>(len));
}

std::optional<WindowClass> Display::windowClass(xcb_window_t window) const {
    auto value = property(window, XCB_ATOM_WM_CLASS);
    if (!value) return std::nullopt;
    return parseWindowClass(*value);
}

std::string Display::className(xcb_window_t window) const {
    const auto parts = windowClass(window);
    return parts && parts->cls ? *parts->cls : std::string();
}

std::optional<xcb_window_t> Display::classedAncestor(xcb_window_t window) const {
    xcb_connection_t* c = connection();
    for (int depth = 0; depth < 64 && window != XCB_NONE; ++depth) {
        if (property(window, XCB_ATOM_WM_CLASS)) return window;
        auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        // Stops below the root, so a class set on the root window is not taken for an
        // application's.
        if (!tree || tree->parent == XCB_NONE || tree->parent == tree->root) break;
        window = tree->parent;
    }
    return std::nullopt;
}

bool displayAnswers() {
    return Display::open().has_value();
}

std::optional<Point> focusedWindowOrigin() {
    auto display = Display::open();
    if (!display) return std::nullopt;
    const auto focus = display->focus();
    if (!focus) return std::nullopt;
    return display->origin(*focus);
}

// Nothing means no display, focus or top-level window; an empty string means the window was found
// but names no class.
std::optional<std::string> focusedWindowClass() {
    auto display = Display::open();
    if (!display) return std::nullopt;
    const auto focus = display->focus();
    const auto top = focus ? display->topLevel(*focus) : std::nullopt;
    if (!top) return std::nullopt;
    return display->className(*top);
}

std::optional<WindowClues> focusedWindowClues() {
    auto display = Display::open();
    if (!display) return std::nullopt;
    const auto focus = display->focus();
    const auto window = focus ? display->classedAncestor(*focus) : std::nullopt;
    if (!window) return std::nullopt;
    WindowClues clues;
    if (const auto parts = display->windowClass(*window)) {
        clues.wmClassInstance = parts->instance;
        clues.wmClassClass = parts->cls;
    }
    if (auto id = display->property(*window, display->atom("_GTK_APPLICATION_ID")))
        clues.applicationID = nonEmpty(std::string_view(*id).substr(0, id->find('\0')));
    // The value arrives as raw bytes in this machine's byte order. memcpy avoids an unaligned read
    // from the string, and 0 counts as no process.
    if (auto pid = display->property(*window, display->atom("_NET_WM_PID")); pid && pid->size() >= 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, pid->data(), 4);
        if (value > 0) clues.pid = value;
    }
    return clues;
}

}  // namespace murvel::X11Window
