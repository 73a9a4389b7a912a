#pragma once

// A private connection to the message bus at an address (the accessibility
// bus, ibus-daemon's), so that probing it never shares or blocks the session
// connection the rest of the program uses.

#include <gio/gio.h>

#include <string>

namespace murvel {

// Nothing when the bus cannot be reached; the caller closes and unrefs it.
inline GDBusConnection* connectToBusAt(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return connection;
}

}  // namespace murvel
