#include "InputMethod/ImeEngine.hpp"

#include "InputMethod/ImeTrace.hpp"
#include "InputMethod/KeyClassification.hpp"

#include <ibus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

// The engine's calls as the bus's own thread sees them. GDBus hands every
// incoming message to a connection's filters on that thread before it queues
// the call for the main loop, where Qt's painting, timers, the tree's replies
// and the pipeline's results run too: a key that waits there behind them
// reaches the client late (tens of ms under load), and a client that applies
// keys asynchronously (Firefox, Thunderbird) loses some that come meanwhile.
// A key the main loop would pass anyway is answered here at once and handed
// to the main loop to be noted in its turn, provided that no call handed on
// before it is unanswered: answers keep the keys' order.
struct BusCalls {
    std::mutex mutex;
    // The engine object whose keys may be answered here, and whether its
    // field lets them be (the main loop says so after each call it answered).
    std::string enginePath;
    bool fieldAllows = false;
    // Whether releases may be answered here in any field: a release changes
    // no text, and a client whose release comes late repeats the key (GNOME
    // Shell's Wayland clients repeat a Return they saw pressed).
    bool releasesAllowed = false;
    std::shared_ptr<const PassesAtOnce> passes;
    // Calls to that engine handed to the main loop and not answered yet.
    int handedOn = 0;
    // Evdev codes of presses handed on: their releases follow them.
    std::unordered_set<std::uint32_t> pressesHandedOn;
    // While tracing: when each key handed on arrived, so that the trace tells
    // how long it waited for the main loop. A client that applies the answer
    // late (GNOME Shell) types the key with the modifiers held by then.
    std::deque<std::chrono::steady_clock::time_point> arrivals;
};

BusCalls& busCalls() {
    static BusCalls* calls = new BusCalls;  // the filter may run until exit
    return *calls;
}

struct PassedKey {
    std::string path;
    guint keyval, keycode, state;
};

gboolean handPassedKeyOn(gpointer data);

// Whether the keys behind a call handed on must wait until it is answered:
// every key handed on (answers keep the keys' order), and whatever may change
// which keys pass (the focus). The client's reports of its text and caret
// change no answer.
bool holdsKeysBack(const char* member) {
    for (const char* report : {"SetCursorLocation", "SetCursorLocationRelative", "SetSurroundingText",
                               "SetCapabilities", "Reset"})
        if (g_strcmp0(member, report) == 0) return false;
    return true;
}

GDBusMessage* filterEngineCalls(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                gpointer /*data*/) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* path = g_dbus_message_get_path(message);
    if (!path || g_strcmp0(g_dbus_message_get_interface(message), IBUS_INTERFACE_ENGINE) != 0) return message;
    guint keyval = 0, keycode = 0, state = 0;
    bool key = false;
    if (g_strcmp0(g_dbus_message_get_member(message), "ProcessKeyEvent") == 0) {
        GVariant* body = g_dbus_message_get_body(message);
        key = body && g_variant_is_of_type(body, G_VARIANT_TYPE("(uuu)"));
        if (key) g_variant_get(body, "(uuu)", &keyval, &keycode, &state);
    }
    const bool release = (state & IBUS_RELEASE_MASK) != 0;
    BusCalls& calls = busCalls();
    std::shared_ptr<const PassesAtOnce> passes;
    {
        std::lock_guard lock(calls.mutex);
        if (path != calls.enginePath) return message;
        if (key && calls.handedOn == 0 && !calls.pressesHandedOn.contains(keycode) &&
            (calls.fieldAllows || (release && calls.releasesAllowed)))
            passes = calls.passes;
    }
    // Only this thread adds calls to hand on, so what was read still holds,
    // but for a new rule of keys: this key came before it.
    const bool atOnce = passes && *passes && (*passes)(keyval, keycode, state);
    if (!atOnce) {
        if (!key && !holdsKeysBack(g_dbus_message_get_member(message))) return message;
        std::lock_guard lock(calls.mutex);
        ++calls.handedOn;
        if (key && release) calls.pressesHandedOn.erase(keycode);
        if (key && !release) calls.pressesHandedOn.insert(keycode);
        if (key && imeTracing()) {
            if (calls.arrivals.size() >= 64) calls.arrivals.pop_front();
            calls.arrivals.push_back(std::chrono::steady_clock::now());
        }
        return message;
    }
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_message_set_body(reply, g_variant_new("(b)", FALSE));
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    // Queued now, it reaches the main loop among the calls in the order they came.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source, handPassedKeyOn, new PassedKey{path, keyval, keycode, state},
        [](gpointer data) { delete static_cast<PassedKey*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    g_object_unref(message);
    return nullptr;
}

void watchEngineCalls(GDBusConnection* connection, const char* objectPath) {
    if (!connection) return;
    BusCalls& calls = busCalls();
    {
        std::lock_guard lock(calls.mutex);
        calls.enginePath = objectPath ? objectPath : "";
        calls.fieldAllows = false;
        calls.releasesAllowed = false;
        calls.handedOn = 0;
        calls.pressesHandedOn.clear();
        calls.arrivals.clear();
    }
    constexpr const char* filteredKey = "murvel-engine-calls-filtered";
    if (g_object_get_data(G_OBJECT(connection), filteredKey)) return;
    g_object_set_data(G_OBJECT(connection), filteredKey, GINT_TO_POINTER(1));
    g_dbus_connection_add_filter(connection, filterEngineCalls, nullptr, nullptr);
}

// After the main loop answered a call that was handed on: whether the keys
// behind it may be answered at once again.
// `passedPress`: the evdev code of a press the main loop answered as the
// client's own, whose release is no longer its to see.
void callAnswered(const gchar* objectPath, const gchar* member, bool fieldAllows, bool releasesAllowed,
                  std::optional<std::uint32_t> passedPress) {
    BusCalls& calls = busCalls();
    std::lock_guard lock(calls.mutex);
    if (!objectPath || calls.enginePath != objectPath) return;
    calls.fieldAllows = fieldAllows;
    calls.releasesAllowed = releasesAllowed;
    if (passedPress) calls.pressesHandedOn.erase(*passedPress);
    if (holdsKeysBack(member) && calls.handedOn > 0) --calls.handedOn;
}

// Microseconds the key now answered waited since it arrived; -1 when unknown.
long long keyQueueWait() {
    if (!imeTracing()) return -1;
    BusCalls& calls = busCalls();
    std::lock_guard lock(calls.mutex);
    if (calls.arrivals.empty()) return -1;
    const auto arrived = calls.arrivals.front();
    calls.arrivals.pop_front();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - arrived).count();
}

gboolean processKeyEvent(IBusEngine* engine, guint keyval, guint keycode, guint state) {
    if (const long long waited = keyQueueWait(); waited >= 0) imeTrace("key waited %lld us", waited);
    EngineListener* l = listenerOf(engine);
    if (l && l->processKey(keyval, keycode, state)) return TRUE;
    // Dead keys and Compose sequences, for clients that leave them to the engine.
    if (l && l->engineComposes()) {
        const gboolean taken = parentClass->process_key_event(engine, keyval, keycode, state);
        // A modifier pressed within a sequence (the Shift of a '"') leaves it open.
        const bool modifier = classifyKey(keyval, state, 0).kind == KeyKind::modifierOnly;
        if (!(state & IBUS_RELEASE_MASK) && !modifier) murvelEngine(engine)->composing = taken;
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
        const bool blocked = waits && listener->keyCommitBlocked(key.keyval, key.keycode, key.state);
        // A key that could not be committed now waits, even behind one that
        // waited its longest (a Shift): passed, it would take the Shift held
        // as it lands.
        if (blocked || (waits && !all && !overdue)) break;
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
void handleMethodCall(IBusService* service, GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                      const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                      GDBusMethodInvocation* invocation) {
    MurvelEngine* self = murvelEngine(IBUS_ENGINE(service));
    if (self->held && self->listener && g_strcmp0(methodName, "ProcessKeyEvent") == 0 &&
        g_strcmp0(interfaceName, IBUS_INTERFACE_ENGINE) == 0 && ibus_service_get_connection(service) == connection) {
        guint keyval = 0, keycode = 0, state = 0;
        g_variant_get(parameters, "(uuu)", &keyval, &keycode, &state);
        // The release of a key answered already changes no text and waits for
        // none held: late, it would have the client repeat the key. A
        // modifier's waits, as a passed key takes the modifiers held as it lands.
        const bool releaseOfAnswered =
            (state & IBUS_RELEASE_MASK) && classifyKey(keyval, state, 0).kind != KeyKind::modifierOnly &&
            std::none_of(self->held->begin(), self->held->end(), [&](const HeldKey& k) { return k.keycode == keycode; });
        if (!releaseOfAnswered && (!self->held->empty() || self->listener->keyMustWait(keyval, keycode, state))) {
            self->held->push_back(HeldKey{keyval, keycode, state, invocation, std::chrono::steady_clock::now()});
            if (!self->heldTimer) self->heldTimer = g_timeout_add(10, heldKeysTick, self);
            return;
        }
    }
    parentServiceClass->service_method_call(service, connection, sender, objectPath, interfaceName, methodName,
                                            parameters, invocation);
}

// No key held and no Compose sequence open: a release may be answered on the bus's thread.
bool keysSettled(MurvelEngine* self) {
    return self->listener && !self->composing && self->held && self->held->empty();
}

// Whether the keys of the field may be answered on the bus's thread now.
bool keysMayPassAtOnce(MurvelEngine* self) {
    return keysSettled(self) && self->listener->keysMayPassAtOnce();
}

void serviceMethodCall(IBusService* service, GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                       const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                       GDBusMethodInvocation* invocation) {
    g_object_ref(service);  // a call may end the engine object
    handleMethodCall(service, connection, sender, objectPath, interfaceName, methodName, parameters, invocation);
    if (g_strcmp0(interfaceName, IBUS_INTERFACE_ENGINE) == 0) {
        MurvelEngine* self = murvelEngine(IBUS_ENGINE(service));
        const bool settled = keysSettled(self);
        std::optional<std::uint32_t> passedPress;
        if (settled && g_strcmp0(methodName, "ProcessKeyEvent") == 0 && parameters &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uuu)"))) {
            guint keyval = 0, keycode = 0, state = 0;
            g_variant_get(parameters, "(uuu)", &keyval, &keycode, &state);
            if (!(state & IBUS_RELEASE_MASK) && !self->listener->releaseIsOurs(keycode)) passedPress = keycode;
        }
        callAnswered(objectPath, methodName, keysMayPassAtOnce(self), settled, passedPress);
    }
    g_object_unref(service);
}

// Engine objects by their path, for the keys answered on the bus's thread.
std::unordered_map<std::string, MurvelEngine*>& enginesByPath() {
    static auto* engines = new std::unordered_map<std::string, MurvelEngine*>;
    return *engines;
}

gboolean handPassedKeyOn(gpointer data) {
    const auto* key = static_cast<const PassedKey*>(data);
    const auto found = enginesByPath().find(key->path);
    if (found == enginesByPath().end()) return G_SOURCE_REMOVE;
    MurvelEngine* self = found->second;
    // A release noted here reaches no pipeline (a password field's among them).
    imeTrace((key->state & IBUS_RELEASE_MASK) ? "release answered at once" : "key answered at once");
    if (self->listener) self->listener->passedKey(key->keyval, key->keycode, key->state);
    return G_SOURCE_REMOVE;
}

// Clients send surrounding text only after the engine asked for it once.
void askForSurroundingText(IBusEngine* engine) {
    MurvelEngine* self = murvelEngine(engine);
    if (!self->focused || (self->listener && !self->listener->wantsSurroundingText())) return;
    ibus_engine_get_surrounding_text(engine, nullptr, nullptr, nullptr);
}

void focusInId(IBusEngine* engine, const gchar* objectPath, const gchar* client) {
    MurvelEngine* self = murvelEngine(engine);
    self->focused = true;
    if (self->handle) self->handle->attach(reinterpret_cast<EngineObject*>(self));
    if (self->listener) self->listener->focusInContext(client ? client : "", objectPath ? objectPath : "");
    askForSurroundingText(engine);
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

// The daemon enables the engine on every focus move, after the focus-in.
void enable(IBusEngine* engine) {
    askForSurroundingText(engine);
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
    for (auto it = enginesByPath().begin(); it != enginesByPath().end(); ++it) {
        if (it->second != self) continue;
        enginesByPath().erase(it);
        break;
    }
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
    // Every call to the object, from its first, is seen.
    watchEngineCalls(static_cast<GDBusConnection*>(connection), objectPath);
    gpointer object =
        g_object_new(murvelEngineType(), "engine-name", engineName, "object-path", objectPath, "connection",
                     static_cast<GDBusConnection*>(connection), "has-focus-id", TRUE, nullptr);
    auto* self = reinterpret_cast<MurvelEngine*>(object);
    enginesByPath()[objectPath] = self;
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

void EngineHandle::setPassesAtOnce(PassesAtOnce passes) {
    BusCalls& calls = busCalls();
    auto shared = passes ? std::make_shared<const PassesAtOnce>(std::move(passes)) : nullptr;
    std::lock_guard lock(calls.mutex);
    calls.passes = std::move(shared);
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
