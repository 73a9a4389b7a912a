/*
 * Answers the DesktopAccess questions from the running session, through D-Bus, the input-method
 * daemon, X11, the environment and /proc. The accessibility questions make fresh blocking calls
 * each time, while the three input-method questions go through one shared InputMethodAnswers, so
 * that a burst of them can rest on one exchange. In the code here a failed query becomes false, an
 * empty string or "?", and error details are dropped. Construct the object on the main thread,
 * because its member initialiser calls inputMethodAddressFile.
 */
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InputMethod/BusConnection.hpp"
#include "InputMethod/GnomeInputSources.hpp"
#include "InputMethod/ImeRegistration.hpp"
#include "MurvelBase/DesktopSession.hpp"
#include "MurvelApp/Permissions/DesktopAccess.hpp"
#include "MurvelApp/Permissions/InputMethodProbe.hpp"
#include "ScreenText/X11WindowCapture.hpp"
#include "X11Window/FocusedWindow.hpp"

namespace murvel {

namespace {

// Long enough for a busy session bus, short enough that --doctor never hangs.
constexpr int kBusTimeoutMs = 2000;

GDBusConnection* sessionBus() {
    GError* error = nullptr;
    // GLib hands out one shared session connection and adds a reference for each call. Callers
    // therefore unref it but must not close it, since other users in the process may hold the same
    // connection.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);
    return bus;
}

// Nothing means that no usable answer came, as distinct from a setting that is off;
// accessibilityEnabled folds both into false.
std::optional<bool> readStatusEnabled() {
    GDBusConnection* bus = sessionBus();
    if (!bus) return std::nullopt;
    std::optional<bool> enabled;
    GError* error = nullptr;
    // Properties.Get wraps its result in a variant. The expected type "(v)" makes GLib report any
    // other reply shape as an error, so the unpacking below can rely on it.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // The type is checked first because g_variant_get_boolean may only be called on a boolean.
        // The unpacked value carries its own reference, released apart from the reply's.
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(value);
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    g_object_unref(bus);
    return enabled;
}

class SystemDesktopAccess final : public DesktopAccess {
public:
    bool accessibilityBusReachable() override {
        const std::string address = accessibilityBusAddress(kBusTimeoutMs);
        if (address.empty()) return false;
        // An address alone does not prove that a bus is listening, so only a completed connection
        // counts. It is closed before its reference is dropped, leaving no open connection behind.
        GDBusConnection* connection = connectToBusAt(address);
        if (!connection) return false;
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        return true;
    }

    bool accessibilityEnabled() override { return readStatusEnabled().value_or(false); }

    void enableAccessibility() override {
        GDBusConnection* bus = sessionBus();
        if (!bus) return;
        GError* error = nullptr;
        // The call consumes the floating argument variants, so only the reply and the error need
        // releasing. A failure is silent.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error);
        g_object_unref(bus);
    }

    // Each of these three may block for the waits set in inputMethod_.
    bool inputMethodDaemonReachable() override { return inputMethod_.current().daemonReachable; }
    bool engineRegistered() override { return inputMethod_.current().engineRegistered; }
    bool engineActive() override { return inputMethod_.current().engineActive; }

    bool windowCaptureAvailable() override { return ScreenText::windowCaptureAvailable(); }

    bool waylandSession() override { return DesktopSession::isWayland(); }

    std::string gnomeInputSources() override {
        if (!InputMethod::GnomeInputSources::available()) return {};
        // Run beside the agent, or after one was killed: which, the bus name it holds says.
        const bool agentRuns =
            InputMethod::agentNameHeld(InputMethod::RegistrationOptions{}.componentName, std::chrono::milliseconds(0));
        return InputMethod::GnomeInputSources::describe(InputMethod::kEngineName, agentRuns);
    }

    // The agent reads the clipboard through Qt. A Wayland session that Qt
    // serves natively hands the clipboard only to the window in front, so
    // there the clipboard of the application typed in is not readable.
    bool clipboardReadable() override {
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        // The null test has to precede the string_view. With WAYLAND_DISPLAY set, a platform of
        // "xcb" goes on to the X display check, while an unset platform ends in false. An empty
        // WAYLAND_DISPLAY counts as unset.
        const bool xcb = platform && std::string_view(platform).starts_with("xcb");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (wayland && *wayland && !xcb) return false;
        return X11Window::displayAnswers();
    }

    std::string executablePath() override {
        std::vector<char> buffer(4096);
        // readlink writes no terminating zero, so the string is built from the returned length. At
        // most 4095 bytes are read.
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
        if (n <= 0) return "?";
        return std::string(buffer.data(), static_cast<size_t>(n));
    }

    InstalledCopy::Kind copyKind() override { return InstalledCopy::running(); }
    std::optional<std::string> componentProgram() override {
        return InstalledCopy::componentProgram(InstalledCopy::componentDirectories());
    }

private:
    // The address is fetched once, while this object is constructed, and the lambda owns its copy.
    // The probe's thread is not joined, so the lambda must not refer to this object, which may be
    // gone before the probe ends.
    InputMethodAnswers inputMethod_{
        [file = inputMethodAddressFile()] { return probeInputMethod(file, std::chrono::milliseconds(kBusTimeoutMs)); },
        InputMethodAnswers::Waits{}};
};

}  // namespace

std::unique_ptr<DesktopAccess> makeSystemDesktopAccess() {
    return std::make_unique<SystemDesktopAccess>();
}

}  // namespace murvel
