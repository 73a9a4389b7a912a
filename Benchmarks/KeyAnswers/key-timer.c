/* Preloaded into the agent by scripts/bench-keys (LD_PRELOAD): times each key event inside the
 * agent's process, from the moment its D-Bus connection reads the daemon's ProcessKeyEvent call
 * to the moment the reply is handed to the connection to be written, whatever thread or path
 * answers it. That is the agent's own share of a key's answer, apart from the daemon's hops and
 * the client's.
 *
 * It adds a filter of its own, first, to every D-Bus connection made to an address (IBus's is
 * one): incoming calls of org.freedesktop.IBus.Engine.ProcessKeyEvent are noted by serial, and
 * the outgoing reply that names that serial ends the time. Each answer is appended to the file
 * MURVEL_BENCH_KEY_TIMES as "ARRIVED REPLIED" in microseconds on CLOCK_MONOTONIC (the key
 * client's clock), one line each; nothing else of the call is kept. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static GMutex mutex;
static GHashTable* arrivals; /* serial -> arrived us, of calls not answered yet */
static int out = -2;

static gint64 now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (gint64)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static gboolean is_key_call(GDBusMessage* message) {
    return g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
           g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.IBus.Engine") == 0 &&
           g_strcmp0(g_dbus_message_get_member(message), "ProcessKeyEvent") == 0;
}

static GDBusMessage* time_keys(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                               gpointer data) {
    (void)connection, (void)data;
    gint64 t = now_us();
    if (incoming) {
        if (!is_key_call(message)) return message;
        g_mutex_lock(&mutex);
        if (g_hash_table_size(arrivals) < 4096)
            g_hash_table_insert(arrivals, GUINT_TO_POINTER(g_dbus_message_get_serial(message)), g_memdup2(&t, sizeof t));
        g_mutex_unlock(&mutex);
        return message;
    }
    GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) return message;
    gpointer key = GUINT_TO_POINTER(g_dbus_message_get_reply_serial(message));
    g_mutex_lock(&mutex);
    gint64* arrived = g_hash_table_lookup(arrivals, key);
    gint64 since = arrived ? *arrived : -1;
    if (arrived) g_hash_table_remove(arrivals, key);
    if (since >= 0 && out == -2) {
        const char* path = g_getenv("MURVEL_BENCH_KEY_TIMES");
        out = path && *path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }
    if (since >= 0 && out >= 0) {
        char line[64];
        int n = snprintf(line, sizeof line, "%lld %lld\n", (long long)since, (long long)t);
        if (write(out, line, (size_t)n) < 0) out = -1;
    }
    g_mutex_unlock(&mutex);
    return message;
}

static GDBusConnection* watched(GDBusConnection* connection) {
    if (!connection) return connection;
    g_mutex_lock(&mutex);
    if (!arrivals) arrivals = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, g_free);
    g_mutex_unlock(&mutex);
    g_dbus_connection_add_filter(connection, time_keys, NULL, NULL);
    return connection;
}

GDBusConnection* g_dbus_connection_new_for_address_sync(const gchar* address, GDBusConnectionFlags flags,
                                                        GDBusAuthObserver* observer, GCancellable* cancellable,
                                                        GError** error) {
    static GDBusConnection* (*real)(const gchar*, GDBusConnectionFlags, GDBusAuthObserver*, GCancellable*, GError**);
    if (!real) real = dlsym(RTLD_NEXT, "g_dbus_connection_new_for_address_sync");
    return watched(real(address, flags, observer, cancellable, error));
}

GDBusConnection* g_dbus_connection_new_for_address_finish(GAsyncResult* result, GError** error) {
    static GDBusConnection* (*real)(GAsyncResult*, GError**);
    if (!real) real = dlsym(RTLD_NEXT, "g_dbus_connection_new_for_address_finish");
    return watched(real(result, error));
}
