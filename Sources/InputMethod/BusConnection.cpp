/*
 * Looks up the accessibility bus's address and opens connections by address, both with blocking
 * GDBus calls; errors are freed here, so a caller sees only null or an empty string, never the
 * reason.
 */
#include "InputMethod/BusConnection.hpp"

#include <cstdlib>

namespace murvel {

GDBusConnection* connectToBusAt(const std::string& address) {
    GError* error = nullptr;
    // The message-bus flag makes GLib send the Hello call, without which a bus daemon refuses
    // other messages.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return connection;
}

std::string accessibilityBusAddress(int timeoutMs) {
    // Without either, GLib would try to start a session bus of its own.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !std::getenv("XDG_RUNTIME_DIR")) return {};
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        if (error) g_error_free(error);
        return {};
    }
    std::string address;
    GVariant* reply =
        g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    // Drops only our reference to GLib's shared session connection, which must not be closed here.
    g_object_unref(session);
    if (reply) {
        const char* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        // `&s` borrows from the reply, so the text is copied before the unref.
        if (text) address = text;
        g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    return address;
}

}  // namespace murvel
