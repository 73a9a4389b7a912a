/*
 * Finds out whether the IBus daemon answers and whether it knows and uses Murvel's engine, without
 * holding the caller up for long. probeInputMethod gets the daemon's address, connects and reads
 * two properties one after the other. InputMethodAnswers runs its probe on a detached thread, one
 * at a time, and keeps the last answer in state guarded by a mutex. When a probe outlasts the
 * allowed wait, current returns the older answer, and the late one serves a later call.
 */
#include "MurvelApp/Permissions/InputMethodProbe.hpp"

#include <gio/gio.h>
#include <ibus.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "InputMethod/BusConnection.hpp"
#include "InputMethod/ImeRegistration.hpp"
#include "MurvelApp/Permissions/Permissions.hpp"

namespace murvel {

namespace {

constexpr const char* kService = "org.freedesktop.IBus";
constexpr const char* kPath = "/org/freedesktop/IBus";

// The name inside a serialised engine description, ("IBusEngineDesc", {…},
// name, …), however deeply it is wrapped in variants.
std::string engineName(GVariant* value) {
    // Takes a reference of its own, so each round of the loop can release v whether it is the
    // caller's value or an unwrapped one.
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    std::string name;
    // Shape and length are checked before the third child is read; anything else gives an empty
    // name.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(v) >= 3) {
        GVariant* child = g_variant_get_child_value(v, 2);
        if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING)) name = g_variant_get_string(child, nullptr);
        g_variant_unref(child);
    }
    g_variant_unref(v);
    return name;
}

// Null on any failure, a timeout or a reply of the wrong type included; otherwise the caller must
// unref the answer. The timeout holds for one call, so a probe that makes two can take twice as
// long.
GVariant* call(GDBusConnection* connection, const char* interface, const char* method, GVariant* arguments,
               const GVariantType* reply, std::chrono::milliseconds timeout) {
    GError* error = nullptr;
    GVariant* answer =
        g_dbus_connection_call_sync(connection, kService, kPath, interface, method, arguments, reply,
                                    G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, &error);
    if (error) g_error_free(error);
    return answer;
}

}  // namespace

std::string inputMethodAddressFile() {
    const gchar* path = ibus_get_socket_path();
    return path ? path : "";
}

// A set IBUS_ADDRESS wins and skips the file with its process check.
std::string inputMethodAddress(const std::string& addressFile) {
    if (const char* set = std::getenv("IBUS_ADDRESS"); set && *set) return set;
    std::ifstream in(addressFile);
    std::string line, address;
    // Stays -1 without a PID line, and strtol gives 0 for text that is no number; both are refused
    // below, where kill with 0 would address this process's own group. Signal 0 delivers nothing
    // and only tests for existence, and EPERM means that the process exists under another user.
    long pid = -1;
    while (std::getline(in, line)) {
        if (line.starts_with("IBUS_ADDRESS=")) address = line.substr(13);
        if (line.starts_with("IBUS_DAEMON_PID=")) pid = std::strtol(line.c_str() + 16, nullptr, 10);
    }
    // A file left behind by a daemon that is gone names nobody.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) return {};
    return address;
}

// Every early return leaves the remaining answers at their defaults.
InputMethodState probeInputMethod(const std::string& addressFile, std::chrono::milliseconds timeout) {
    InputMethodState state;
    const std::string address = inputMethodAddress(addressFile);
    if (address.empty()) return state;
    GDBusConnection* connection = connectToBusAt(address);
    if (!connection) return state;
    state.daemonReachable = true;

    // The engines registered at run time, as the agent registers Murvel's. The
    // daemon's other lists are of installed components: one that lists Murvel
    // says nothing of whether an agent runs.
    if (GVariant* reply =
            call(connection, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.freedesktop.IBus", "ActiveEngines"), G_VARIANT_TYPE("(v)"), timeout)) {
        // The property arrives boxed in a variant inside the reply tuple. Each getter returns a
        // new reference, so every level is released separately.
        GVariant* boxed = g_variant_get_child_value(reply, 0);
        GVariant* list = g_variant_get_variant(boxed);
        if (g_variant_is_of_type(list, G_VARIANT_TYPE("av"))) {
            for (gsize i = 0, n = g_variant_n_children(list); i < n; ++i) {
                GVariant* desc = g_variant_get_child_value(list, i);
                if (engineName(desc) == InputMethod::kEngineName) state.engineRegistered = true;
                g_variant_unref(desc);
            }
        }
        g_variant_unref(list);
        g_variant_unref(boxed);
        g_variant_unref(reply);
    }
    // Answers an error while no engine is global.
    if (GVariant* reply =
            call(connection, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.freedesktop.IBus", "GlobalEngine"), G_VARIANT_TYPE("(v)"), timeout)) {
        // Not unboxed here, since engineName strips the variants itself.
        GVariant* desc = g_variant_get_child_value(reply, 0);
        state.engineActive = engineName(desc) == InputMethod::kEngineName;
        g_variant_unref(desc);
        g_variant_unref(reply);
    }
    // While it is the global one the daemon plainly knows it.
    state.engineRegistered = state.engineRegistered || state.engineActive;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return state;
}

InputMethodAnswers::InputMethodAnswers(std::function<InputMethodState()> probe, Waits waits)
    : probe_(std::move(probe)), waits_(waits) {}

// Returns a recent answer at once, otherwise joins or starts a probe and waits a limited time for
// it.
InputMethodState InputMethodAnswers::current() {
    std::unique_lock lock(shared_->mutex);
    const auto now = std::chrono::steady_clock::now();
    if (shared_->last && now - shared_->lastAt <= waits_.reuse) return *shared_->last;
    if (!shared_->asking) {
        shared_->asking = true;
        // The thread captures copies of the shared state and the probe, not this object, so it can
        // finish after the object is gone. The probe runs without the lock; only storing its
        // result takes it.
        std::thread([shared = shared_, probe = probe_] {
            const InputMethodState state = probe();
            std::lock_guard done(shared->mutex);
            shared->last = state;
            shared->lastAt = std::chrono::steady_clock::now();
            ++shared->answers;
            shared->asking = false;
            shared->answered.notify_all();
        }).detach();
    }
    // The lock has been held since entry, so the running probe cannot have been counted yet. With
    // 4 answers so far, the caller that started it and those who join it all wait for the fifth.
    const std::uint64_t wanted = shared_->answers + 1;
    const auto wait = shared_->last ? waits_.known : waits_.first;
    // Waiting releases the lock, without which the probe could not store its answer. The deadline
    // counts from entry, and the predicate ignores wake-ups that bring no new answer.
    shared_->answered.wait_until(lock, now + wait, [&] { return shared_->answers >= wanted; });
    return shared_->last.value_or(InputMethodState{});
}

}  // namespace murvel
