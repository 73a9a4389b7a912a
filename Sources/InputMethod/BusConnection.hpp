#pragma once

// Private connections to a message bus at an address (the accessibility bus,
// ibus-daemon's), so that using or probing one never shares or blocks the
// session connection the rest of the program uses.

#include <gio/gio.h>

#include <string>

namespace murvel {

// Nothing when the bus cannot be reached; the caller closes and unrefs it.
GDBusConnection* connectToBusAt(const std::string& address);

// The accessibility bus's address, as org.a11y.Bus on the session bus gives
// it; empty without a session bus (never one started on demand) or without
// an answer within `timeoutMs`.
std::string accessibilityBusAddress(int timeoutMs);

}  // namespace murvel
