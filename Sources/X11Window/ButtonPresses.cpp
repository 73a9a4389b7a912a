/*
 * Opens a display connection, makes sure the server speaks XInput 2.1 or later, and selects raw
 * button presses on the root window for all devices. The caller then waits on the descriptor and
 * drains the queue with takePresses. The major opcode stored while opening is what later tells
 * XInput's generic events from those of other extensions.
 */
#include "X11Window/ButtonPresses.hpp"

#include <xcb/xinput.h>

#include <cstdlib>

namespace murvel::X11Window {

std::optional<ButtonPresses> ButtonPresses::open() {
    auto display = Display::open();
    if (!display) return std::nullopt;
    ButtonPresses p(std::move(*display));
    xcb_connection_t* c = p.display_.connection();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_input_id);
    if (!extension || !extension->present) return std::nullopt;
    p.opcode_ = extension->major_opcode;
    // A client that says it speaks 2.1 or later gets raw events during grabs too.
    auto version = reply(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1))
        return std::nullopt;
    // The request reads the mask words straight after the header, so both sit in one struct; the
    // header's 1 counts that single 32-bit word.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_input_xi_select_events_checked(c, p.display_.root(), 1, &mask.head));
    if (error) {
        std::free(error);
        return std::nullopt;
    }
    return p;
}

int ButtonPresses::fileDescriptor() const {
    return xcb_get_file_descriptor(display_.connection());
}

bool ButtonPresses::broken() const {
    return display_.broken();
}

int ButtonPresses::takePresses() {
    int presses = 0;
    // Null means an empty queue or a failed connection alike, so a count of 0 needs broken() to
    // tell them apart.
    while (xcb_generic_event_t* event = xcb_poll_for_event(display_.connection())) {
        if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
            const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
            if (generic->extension == opcode_ && generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS) ++presses;
        }
        std::free(event);
    }
    return presses;
}

}  // namespace murvel::X11Window
