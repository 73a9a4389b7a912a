#include "InputMethod/ImeEngine.hpp"

#include "InputMethod/ImeTrace.hpp"

#include <ibus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace murvel::InputMethod {

namespace {

// A key request held back, and when it came.
struct HeldKey {
    guint keyval, keycode, state;
    GDBusMethodInvocation* invocation;
    std::chrono::steady_clock::time_point arrived;
};

struct MurvelEngine {
    IBusEngineSimple parent;  // its compose tables serve clients that compose nothing themselves
    EngineListener* listener;
    EngineHandle* handle;
    bool focused;  // between a focus-in (named or not) and its focus-out
    std::deque<HeldKey>* held;  // answered in order
    guint heldTimer;
    bool composing;  // IBus's composer took the last key: a sequence may be open
};

// The longest a key is held back for the listener.
constexpr auto longestHold = std::chrono::milliseconds(150);

struct MurvelEngineClass {
    IBusEngineSimpleClass parent;
};

GType murvelEngineType();

MurvelEngine* murvelEngine(IBusEngine* engine) {
    return reinterpret_cast<MurvelEngine*>(G_TYPE_CHECK_INSTANCE_CAST(engine, murvelEngineType(), MurvelEngine));
}

EngineListener* listenerOf(IBusEngine* engine) {
    return murvelEngine(engine)->listener;
}

IBusEngineClass* parentClass = nullptr;

// While tracing: when each key's request reached the process (GDBus's worker
// thread sees it first), so that the trace tells how long it waited for the
// main loop before its answer. A client that applies the answer late (GNOME
// Shell) types the key with the modifiers held by then.
struct KeyArrivals {
    std::mutex mutex;
    std::deque<std::chrono::steady_clock::time_point> times;
    GDBusConnection* filtered = nullptr;
};

KeyArrivals& keyArrivals() {
    static KeyArrivals* arrivals = new KeyArrivals;  // the filter may run until exit
    return *arrivals;
}

GDBusMessage* noteKeyArrival(GDBusConnection* /*connection*/, GDBusMessage* message, gboolean incoming,
                             gpointer /*data*/) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_member(message), "ProcessKeyEvent") == 0) {
        KeyArrivals& a = keyArrivals();
        std::lock_guard lock(a.mutex);
        if (a.times.size() >= 64) a.times.pop_front();
        a.times.push_back(std::chrono::steady_clock::now());
    }
    return message;
}

void watchKeyArrivals(GDBusConnection* connection) {
    if (!imeTracing() || !connection) return;
    KeyArrivals& a = keyArrivals();
    std::lock_guard lock(a.mutex);
    if (a.filtered == connection) return;
    a.filtered = connection;
    a.times.clear();
    g_dbus_connection_add_filter(connection, noteKeyArrival, nullptr, nullptr);
}

// Microseconds the key now answered waited since it arrived; -1 when unknown.
long long keyQueueWait() {
    if (!imeTracing()) return -1;
    KeyArrivals& a = keyArrivals();
    std::lock_guard lock(a.mutex);
    if (a.times.empty()) return -1;
    const auto arrived = a.times.front();
    a.times.pop_front();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - arrived).count();
}

gboolean processKeyEvent(IBusEngine* engine, guint keyval, guint keycode, guint state) {
    if (const long long waited = keyQueueWait(); waited >= 0) imeTrace("key waited %lld us", waited);
    EngineListener* l = listenerOf(engine);
    if (l && l->processKey(keyval, keycode, state)) return TRUE;
    // Dead keys and Compose sequences, for clients that leave them to the engine.
    if (l && l->engineComposes()) {
        const gboolean taken = parentClass->process_key_event(engine, keyval, keycode, state);
        if (!(state & IBUS_RELEASE_MASK)) murvelEngine(engine)->composing = taken;
        return taken;
    }
    return FALSE;
}

// Drops a Compose sequence begun (the composer's reset also hides any preedit: only then).
void endComposing(IBusEngine* engine) {
    MurvelEngine* self = murvelEngine(engine);
    if (!self->composing) return;
    self->composing = false;
    parentClass->reset(engine);
}

IBusServiceClass* parentServiceClass = nullptr;

// Answers the held keys that may be answered now, in order.
void answerHeldKeys(MurvelEngine* self, bool all) {
    auto* engine = reinterpret_cast<IBusEngine*>(self);
    if (!self->held || self->held->empty()) return;
    EngineListener* listener = self->listener;
    if (listener) listener->heldKeysBegin();
    while (!self->held->empty()) {
        HeldKey& key = self->held->front();
        const bool overdue = std::chrono::steady_clock::now() - key.arrived >= longestHold;
        const bool waits = listener && listener->keyMustWait(key.keyval, key.keycode, key.state);
        if (waits && !all && !overdue) break;
        // The keys behind one that waited its longest go with it: answered a
        // tick later, their commit could reach the client in the same frame.
        if (overdue) all = true;
        const HeldKey k = key;
        self->held->pop_front();
        if (waits && listener) listener->heldKeyOverdue();
        const gboolean handled = processKeyEvent(engine, k.keyval, k.keycode, k.state);
        g_dbus_method_invocation_return_value(k.invocation, g_variant_new("(b)", handled));
        if (listener && self->listener == listener && listener->heldRunBroken()) all = false;
    }
    if (listener && self->listener == listener) listener->heldKeysEnd();
    if ((!self->held || self->held->empty()) && self->heldTimer) {
        g_source_remove(self->heldTimer);
        self->heldTimer = 0;
    }
}

// The keys still held as the focus leaves their field, or the engine goes:
// passed, unseen by the listener. The daemon has given the engine to the
// next context by then, so a commit would reach that one (or none), while a
// key's answer goes back to the field it was typed in.
void passHeldKeys(MurvelEngine* self) {
    if (!self->held || self->held->empty()) return;
    imeTrace("passed %zu held keys as the focus left", self->held->size());
    while (!self->held->empty()) {
        const HeldKey k = self->held->front();
        self->held->pop_front();
        g_dbus_method_invocation_return_value(k.invocation, g_variant_new("(b)", FALSE));
    }
    if (self->heldTimer) {
        g_source_remove(self->heldTimer);
        self->heldTimer = 0;
    }
}

gboolean heldKeysTick(gpointer data) {
    auto* self = static_cast<MurvelEngine*>(data);
    answerHeldKeys(self, false);
    if (self->held && !self->held->empty()) return G_SOURCE_CONTINUE;
    self->heldTimer = 0;
    return G_SOURCE_REMOVE;
}

// Key requests go through here before the IBus engine answers them: a key
// the listener wants answered later is held, with every key after it.
void serviceMethodCall(IBusService* service, GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                       const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                       GDBusMethodInvocation* invocation) {
    MurvelEngine* self = murvelEngine(IBUS_ENGINE(service));
    if (self->held && self->listener && g_strcmp0(methodName, "ProcessKeyEvent") == 0 &&
        g_strcmp0(interfaceName, IBUS_INTERFACE_ENGINE) == 0 && ibus_service_get_connection(service) == connection) {
        guint keyval = 0, keycode = 0, state = 0;
        g_variant_get(parameters, "(uuu)", &keyval, &keycode, &state);
        if (!self->held->empty() || self->listener->keyMustWait(keyval, keycode, state)) {
            self->held->push_back(HeldKey{keyval, keycode, state, invocation, std::chrono::steady_clock::now()});
            if (!self->heldTimer) self->heldTimer = g_timeout_add(10, heldKeysTick, self);
            return;
        }
    }
    parentServiceClass->service_method_call(service, connection, sender, objectPath, interfaceName, methodName,
                                            parameters, invocation);
}

void focusInId(IBusEngine* engine, const gchar* objectPath, const gchar* client) {
    // Clients send surrounding text only after the engine asked for it once.
    ibus_engine_get_surrounding_text(engine, nullptr, nullptr, nullptr);
    MurvelEngine* self = murvelEngine(engine);
    self->focused = true;
    if (self->handle) self->handle->attach(reinterpret_cast<EngineObject*>(self));
    if (self->listener) self->listener->focusInContext(client ? client : "", objectPath ? objectPath : "");
}

// Without the client's name: the daemon sends this one while it has not yet
// read that the engine wants names (right after a restart of the daemon), and
// beside the named one. Unless a named one came first, it is the field named last.
void focusIn(IBusEngine* engine) {
    imeTrace("focus-in without a client name");
    if (!murvelEngine(engine)->focused) focusInId(engine, nullptr, "");
}

void focusOut(IBusEngine* engine) {
    MurvelEngine* self = murvelEngine(engine);
    passHeldKeys(self);
    endComposing(engine);
    if (!self->focused) return;
    self->focused = false;
    if (self->listener) self->listener->focusOut();
}

void focusOutId(IBusEngine* engine, const gchar* /*objectPath*/) {
    passHeldKeys(murvelEngine(engine));
    endComposing(engine);
    murvelEngine(engine)->focused = false;
    if (EngineListener* l = listenerOf(engine)) l->focusOut();
}

void reset(IBusEngine* engine) {
    endComposing(engine);
    if (EngineListener* l = listenerOf(engine)) l->reset();
}

void enable(IBusEngine* engine) {
    ibus_engine_get_surrounding_text(engine, nullptr, nullptr, nullptr);
}

void disable(IBusEngine* engine) {
    if (EngineListener* l = listenerOf(engine)) l->disabled();
}

void setContentType(IBusEngine* engine, guint purpose, guint hints) {
    parentClass->set_content_type(engine, purpose, hints);
    if (EngineListener* l = listenerOf(engine)) l->contentType(purpose, hints);
}

void setSurroundingText(IBusEngine* engine, IBusText* text, guint cursor, guint anchor) {
    // Chaining up keeps ibus_engine_get_surrounding_text's cache current.
    parentClass->set_surrounding_text(engine, text, cursor, anchor);
    const gchar* s = text ? ibus_text_get_text(text) : nullptr;
    if (EngineListener* l = listenerOf(engine)) l->surroundingText(s ? s : "", cursor, anchor);
    answerHeldKeys(murvelEngine(engine), false);
}

void setCursorLocation(IBusEngine* engine, gint x, gint y, gint w, gint h) {
    if (EngineListener* l = listenerOf(engine)) {
        l->cursorLocation(
            Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w), static_cast<double>(h)});
    }
}

void classInit(gpointer klass, gpointer /*data*/) {
    parentClass = IBUS_ENGINE_CLASS(g_type_class_peek_parent(klass));
    parentServiceClass = IBUS_SERVICE_CLASS(parentClass);
    IBUS_SERVICE_CLASS(klass)->service_method_call = serviceMethodCall;
    IBusEngineClass* engineClass = IBUS_ENGINE_CLASS(klass);
    engineClass->process_key_event = processKeyEvent;
    engineClass->focus_in_id = focusInId;
    engineClass->focus_in = focusIn;
    engineClass->focus_out = focusOut;
    engineClass->focus_out_id = focusOutId;
    engineClass->reset = reset;
    engineClass->enable = enable;
    engineClass->disable = disable;
    engineClass->set_content_type = setContentType;
    engineClass->set_surrounding_text = setSurroundingText;
    engineClass->set_cursor_location = setCursorLocation;
}

void instanceInit(GTypeInstance* instance, gpointer /*klass*/) {
    auto* self = reinterpret_cast<MurvelEngine*>(instance);
    self->listener = nullptr;
    self->handle = nullptr;
    self->held = new std::deque<HeldKey>;
    self->heldTimer = 0;
    self->composing = false;
}

void onDestroy(IBusObject* object, gpointer /*data*/) {
    MurvelEngine* self = reinterpret_cast<MurvelEngine*>(object);
    passHeldKeys(self);
    delete self->held;
    self->held = nullptr;
    if (self->handle) self->handle->detach(reinterpret_cast<EngineObject*>(self));
    self->handle = nullptr;
    self->listener = nullptr;
}

GType murvelEngineType() {
    static GType type = 0;
    if (type == 0) {
        GTypeInfo info{};
        info.class_size = sizeof(MurvelEngineClass);
        info.class_init = classInit;
        info.instance_size = sizeof(MurvelEngine);
        info.instance_init = instanceInit;
        type = g_type_register_static(IBUS_TYPE_ENGINE_SIMPLE, "MurvelEngine", &info, GTypeFlags(0));
    }
    return type;
}

IBusEngine* ibusEngine(EngineObject* engine) {
    return reinterpret_cast<IBusEngine*>(engine);
}

}  // namespace

EngineObject* createEngineObject(void* connection, const char* engineName, const char* objectPath,
                                 EngineListener* listener, EngineHandle* handle) {
    // "has-focus-id" makes the daemon name the client in focus_in_id.
    gpointer object =
        g_object_new(murvelEngineType(), "engine-name", engineName, "object-path", objectPath, "connection",
                     static_cast<GDBusConnection*>(connection), "has-focus-id", TRUE, nullptr);
    auto* self = reinterpret_cast<MurvelEngine*>(object);
    watchKeyArrivals(static_cast<GDBusConnection*>(connection));
    self->listener = listener;
    self->handle = handle;
    if (listener) listener->engineObjectCreated();
    g_signal_connect(object, "destroy", G_CALLBACK(onDestroy), nullptr);
    if (handle && !handle->attached()) handle->attach(reinterpret_cast<EngineObject*>(self));
    return reinterpret_cast<EngineObject*>(object);
}

void EngineHandle::attach(EngineObject* engine) {
    if (engine_ == engine) return;
    engine_ = engine;
    preeditShown_ = false;
}

void EngineHandle::detach(EngineObject* engine) {
    if (engine_ == engine) engine_ = nullptr;
}

void EngineHandle::showGhostPreedit(std::string_view text) {
    if (!engine_ || !preeditAllowed()) return;
    std::string owned(text);
    IBusText* t = ibus_text_new_from_string(owned.c_str());
    ibus_text_append_attribute(t, IBUS_ATTR_TYPE_FOREGROUND, ghostPreeditColor, 0, ibus_text_get_length(t));
    imeTrace("show preedit (%u scalars)", ibus_text_get_length(t));
    ibus_engine_update_preedit_text_with_mode(ibusEngine(engine_), t, 0, TRUE, IBUS_ENGINE_PREEDIT_CLEAR);
    preeditShown_ = true;
}

void EngineHandle::refreshGhostPreedit() {
    if (!engine_ || !preeditShown_ || !preeditAllowed()) return;
    imeTrace("preedit shown again");
    // The client asks for the text only when its preedit becomes visible.
    ibus_engine_hide_preedit_text(ibusEngine(engine_));
    ibus_engine_show_preedit_text(ibusEngine(engine_));
}

void EngineHandle::hidePreedit() {
    if (!engine_ || !preeditShown_) return;
    imeTrace("hide preedit");
    ibus_engine_update_preedit_text_with_mode(ibusEngine(engine_), ibus_text_new_from_static_string(""), 0, FALSE,
                                              IBUS_ENGINE_PREEDIT_CLEAR);
    ibus_engine_hide_preedit_text(ibusEngine(engine_));
    preeditShown_ = false;
}

void EngineHandle::commit(std::string_view text) {
    if (!engine_ || text.empty()) return;
    std::string owned(text);
    ibus_engine_commit_text(ibusEngine(engine_), ibus_text_new_from_string(owned.c_str()));
}

void EngineHandle::deleteSurroundingText(std::int32_t offset, std::uint32_t count) {
    if (!engine_ || count == 0) return;
    ibus_engine_delete_surrounding_text(ibusEngine(engine_), offset, count);
}

void EngineHandle::requestSurroundingText() {
    if (!engine_ || preeditShown_ || !preeditAllowed()) return;
    // An empty preedit shown and hidden makes GTK re-send its text at once.
    ibus_engine_update_preedit_text_with_mode(ibusEngine(engine_), ibus_text_new_from_static_string(""), 0, FALSE,
                                              IBUS_ENGINE_PREEDIT_CLEAR);
    ibus_engine_show_preedit_text(ibusEngine(engine_));
    ibus_engine_hide_preedit_text(ibusEngine(engine_));
}

void EngineHandle::forwardKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    if (!engine_) return;
    ibus_engine_forward_key_event(ibusEngine(engine_), keysym, evdevCode, state);
}

}  // namespace murvel::InputMethod
