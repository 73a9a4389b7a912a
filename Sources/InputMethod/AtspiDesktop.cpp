#include "InputMethod/AtspiDesktop.hpp"

#include "InputMethod/BusConnection.hpp"
#include "InputMethod/ImeTrace.hpp"

#include <gio/gio.h>
#include <unistd.h>

// For the protocol's numbers (states, relations, roles, coordinate types) and
// the roles' names only: nothing of libatspi that talks to the bus is used.
#include <atspi/atspi.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace murvel::InputMethod {

namespace {

// Short enough that a frozen application delays a capture, not the desktop.
constexpr int callTimeoutMs = 800;
// The search for the focus when no focus event was seen stops after this many objects.
constexpr int searchLimit = 1500;
constexpr std::chrono::milliseconds searchInterval{1000};
// How long a focus left by an event may stay unnamed before it is searched for.
constexpr std::chrono::milliseconds nextFocusWait{150};
// After a registry appears, before registering with it.
constexpr guint registerDelayMs = 300;
// Below a focused container, for the text its focus proxy holds.
constexpr int proxySearchLimit = 64;

constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* textInterface = "org.a11y.atspi.Text";
constexpr const char* editableTextInterface = "org.a11y.atspi.EditableText";
constexpr const char* componentInterface = "org.a11y.atspi.Component";
constexpr const char* documentInterface = "org.a11y.atspi.Document";
constexpr const char* registryName = "org.a11y.atspi.Registry";
constexpr const char* registryPath = "/org/a11y/atspi/registry";
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* nullPath = "/org/a11y/atspi/null";
constexpr const char* focusEvent = "object:state-changed:focused";
constexpr const char* focusMatchRule =
    "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='focused'";

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectRef {
    std::string name;  // the application's bus name
    std::string path;
    bool operator==(const ObjectRef&) const = default;
};

// An "(so)" reference; nothing for the null object.
std::optional<ObjectRef> objectRef(GVariant* so) {
    if (!so || !g_variant_is_of_type(so, G_VARIANT_TYPE("(so)"))) return std::nullopt;
    const char* name = nullptr;
    const char* path = nullptr;
    g_variant_get(so, "(&s&o)", &name, &path);
    if (!name || !*name || !path || std::string_view(path) == nullPath) return std::nullopt;
    return ObjectRef{name, path};
}

std::map<std::string, std::string> stringMap(GVariant* dict) {
    std::map<std::string, std::string> out;
    if (!dict || !g_variant_is_of_type(dict, G_VARIANT_TYPE("a{ss}"))) return out;
    GVariantIter it;
    const char* key = nullptr;
    const char* value = nullptr;
    g_variant_iter_init(&it, dict);
    while (g_variant_iter_next(&it, "{&s&s}", &key, &value)) out.emplace(key, value);
    return out;
}

std::optional<Rect> rect(GVariant* iiii) {
    if (!iiii || !g_variant_is_of_type(iiii, G_VARIANT_TYPE("(iiii)"))) return std::nullopt;
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(iiii, "(iiii)", &x, &y, &w, &h);
    return Rect{double(x), double(y), double(w), double(h)};
}

// The accessibility bus, over a connection of its own: every call is a
// plain synchronous D-Bus request made on the calling thread, and nothing of
// it is dispatched on any other thread's main loop.
class Bus {
public:
    explicit Bus(GDBusConnection* connection) : connection_(connection) {}
    ~Bus() {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    GDBusConnection* connection() const { return connection_; }

    // Takes `args` (floating); nothing on any error.
    Variant call(const std::string& name, const std::string& path, const char* interface, const char* method,
                 GVariant* args, const char* replyType) const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface, method, args,
                                                      G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                      callTimeoutMs, nullptr, &error);
        if (error) g_error_free(error);
        return Variant(reply);
    }

    // The value of a property, unwrapped from its variant.
    Variant property(const ObjectRef& object, const char* interface, const char* name) const {
        Variant reply = call(object.name, object.path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", interface, name), "(v)");
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return Variant(value);
    }

    // Asks the bus, not the application; remembered per bus name (names are never reused).
    std::optional<guint> processID(const std::string& name) {
        if (auto known = pids_.find(name); known != pids_.end()) return known->second;
        Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
        std::optional<guint> pid;
        if (reply) {
            guint32 value = 0;
            g_variant_get(reply.get(), "(u)", &value);
            pid = value;
        }
        pids_[name] = pid;
        return pid;
    }

    bool isOwnProcess(const std::string& name) { return processID(name) == guint(getpid()); }

private:
    GDBusConnection* connection_;
    std::map<std::string, std::optional<guint>> pids_;
};

std::optional<std::string> stringReply(const Variant& reply) {
    if (!reply) return std::nullopt;
    const char* s = nullptr;
    g_variant_get(reply.get(), "(&s)", &s);
    return std::string(s ? s : "");
}

std::optional<std::string> stringValue(const Variant& value) {
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(value.get(), nullptr));
}

std::optional<int> intValue(const Variant& value) {
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
    return g_variant_get_int32(value.get());
}

bool boolReply(const Variant& reply) {
    if (!reply) return false;
    gboolean ok = FALSE;
    g_variant_get(reply.get(), "(b)", &ok);
    return ok != FALSE;
}

AtspiStateType stateType(AccessibleState s) {
    switch (s) {
        case AccessibleState::focused:
            return ATSPI_STATE_FOCUSED;
        case AccessibleState::editable:
            return ATSPI_STATE_EDITABLE;
        case AccessibleState::active:
            return ATSPI_STATE_ACTIVE;
        case AccessibleState::multiLine:
            return ATSPI_STATE_MULTI_LINE;
        case AccessibleState::singleLine:
            return ATSPI_STATE_SINGLE_LINE;
        case AccessibleState::showing:
            return ATSPI_STATE_SHOWING;
        case AccessibleState::focusable:
            return ATSPI_STATE_FOCUSABLE;
    }
    return ATSPI_STATE_INVALID;
}

class BusObject final : public Accessible {
public:
    BusObject(std::shared_ptr<Bus> bus, ObjectRef ref) : bus_(std::move(bus)), ref_(std::move(ref)) {}

    static std::shared_ptr<Accessible> make(const std::shared_ptr<Bus>& bus, std::optional<ObjectRef> ref) {
        if (!ref) return nullptr;
        return std::make_shared<BusObject>(bus, std::move(*ref));
    }

    const ObjectRef& ref() const { return ref_; }

    // The protocol's name of the role; toolkits name some roles their own way
    // (GTK 4: "text box"), so the application's name is only for roles
    // outside the protocol's list.
    std::optional<std::string> roleName() override {
        if (Variant reply = call(accessibleInterface, "GetRole", nullptr, "(u)")) {
            guint32 role = 0;
            g_variant_get(reply.get(), "(u)", &role);
            if (role < ATSPI_ROLE_COUNT && role != ATSPI_ROLE_EXTENDED) {
                if (gchar* name = atspi_role_get_name(AtspiRole(role))) {
                    std::string out(name);
                    g_free(name);
                    return out;
                }
            }
        }
        return stringReply(call(accessibleInterface, "GetRoleName"));
    }
    std::optional<std::string> localizedRoleName() override {
        return stringReply(call(accessibleInterface, "GetLocalizedRoleName"));
    }
    std::optional<std::vector<std::string>> interfaces() override {
        implements({});
        if (!interfaces_ || interfaces_->empty()) return std::nullopt;
        return interfaces_;
    }
    std::optional<std::string> name() override {
        return stringValue(bus_->property(ref_, accessibleInterface, "Name"));
    }
    std::optional<std::string> description() override {
        return stringValue(bus_->property(ref_, accessibleInterface, "Description"));
    }
    bool hasState(AccessibleState state) override {
        Variant reply = call(accessibleInterface, "GetState", nullptr, "(au)");
        if (!reply) return false;
        Variant words(g_variant_get_child_value(reply.get(), 0));
        gsize n = 0;
        const auto* bits = static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &n, sizeof(guint32)));
        const auto bit = static_cast<unsigned>(stateType(state));
        return bit / 32 < n && (bits[bit / 32] >> (bit % 32) & 1u) != 0;
    }
    std::map<std::string, std::string> attributes() override {
        Variant reply = call(accessibleInterface, "GetAttributes", nullptr, "(a{ss})");
        if (!reply) return {};
        Variant dict(g_variant_get_child_value(reply.get(), 0));
        return stringMap(dict.get());
    }
    std::shared_ptr<Accessible> parent() override {
        Variant value = bus_->property(ref_, accessibleInterface, "Parent");
        return make(bus_, objectRef(value.get()));
    }
    int childCount() override {
        return std::max(0, intValue(bus_->property(ref_, accessibleInterface, "ChildCount")).value_or(0));
    }
    std::shared_ptr<Accessible> child(int index) override {
        return referenceReply(call(accessibleInterface, "GetChildAtIndex", g_variant_new("(i)", index), "((so))"));
    }
    std::vector<std::shared_ptr<Accessible>> labelledBy() override {
        std::vector<std::shared_ptr<Accessible>> out;
        Variant reply = call(accessibleInterface, "GetRelationSet", nullptr, "(a(ua(so)))");
        if (!reply) return out;
        Variant relations(g_variant_get_child_value(reply.get(), 0));
        GVariantIter it;
        g_variant_iter_init(&it, relations.get());
        guint32 type = 0;
        GVariantIter* targets = nullptr;
        while (g_variant_iter_next(&it, "(ua(so))", &type, &targets)) {
            const char* name = nullptr;
            const char* path = nullptr;
            while (g_variant_iter_next(targets, "(&s&o)", &name, &path)) {
                if (type == ATSPI_RELATION_LABELLED_BY && std::string_view(path) != nullPath)
                    out.push_back(std::make_shared<BusObject>(bus_, ObjectRef{name, path}));
            }
            g_variant_iter_free(targets);
        }
        return out;
    }
    std::optional<std::string> applicationName() override {
        auto app = referenceReply(call(accessibleInterface, "GetApplication", nullptr, "((so))"));
        return app ? app->name() : std::nullopt;
    }
    std::optional<std::string> toolkitName() override {
        return stringValue(bus_->property(ObjectRef{ref_.name, "/org/a11y/atspi/accessible/root"},
                                          "org.a11y.atspi.Application", "ToolkitName"));
    }
    std::optional<std::string> toolkitVersion() override {
        return stringValue(bus_->property(ObjectRef{ref_.name, "/org/a11y/atspi/accessible/root"},
                                          "org.a11y.atspi.Application", "Version"));
    }
    std::optional<std::int64_t> processID() override {
        auto pid = bus_->processID(ref_.name);
        if (!pid || *pid == 0) return std::nullopt;
        return std::int64_t(*pid);
    }
    std::optional<Rect> extents() override {
        if (!implements(componentInterface)) return std::nullopt;
        Variant reply =
            call(componentInterface, "GetExtents", g_variant_new("(u)", guint32(ATSPI_COORD_TYPE_SCREEN)), "((iiii))");
        if (!reply) return std::nullopt;
        Variant r(g_variant_get_child_value(reply.get(), 0));
        return rect(r.get());
    }

    bool hasText() override { return implements(textInterface); }
    std::optional<int> characterCount() override {
        if (!hasText()) return std::nullopt;
        return intValue(bus_->property(ref_, textInterface, "CharacterCount"));
    }
    std::optional<std::string> text(int start, int end) override {
        if (!hasText()) return std::nullopt;
        return stringReply(call(textInterface, "GetText", g_variant_new("(ii)", start, end)));
    }
    std::optional<int> caretOffset() override {
        if (!hasText()) return std::nullopt;
        auto offset = intValue(bus_->property(ref_, textInterface, "CaretOffset"));
        if (!offset || *offset < 0) return std::nullopt;
        return offset;
    }
    std::optional<std::pair<int, int>> selection() override {
        if (!hasText()) return std::nullopt;
        Variant reply = call(textInterface, "GetSelection", g_variant_new("(i)", 0), "(ii)");
        if (!reply) return std::nullopt;
        gint32 start = 0, end = 0;
        g_variant_get(reply.get(), "(ii)", &start, &end);
        if (start == end) return std::nullopt;
        return std::pair<int, int>{start, end};
    }
    std::optional<Rect> characterExtents(int offset) override { return extentsOf(offset, ATSPI_COORD_TYPE_SCREEN); }
    std::optional<Rect> characterExtentsInWindow(int offset) override {
        return extentsOf(offset, ATSPI_COORD_TYPE_WINDOW);
    }
    std::optional<Rect> extentsOf(int offset, AtspiCoordType coordinates) {
        if (!hasText()) return std::nullopt;
        Variant reply = call(textInterface, "GetCharacterExtents", g_variant_new("(iu)", offset, guint32(coordinates)),
                             "(iiii)");
        return rect(reply.get());
    }
    std::map<std::string, std::string> textAttributes(int offset) override {
        if (!hasText()) return {};
        Variant reply = call(textInterface, "GetAttributeRun", g_variant_new("(ib)", offset, TRUE), "(a{ss}ii)");
        if (!reply) return {};
        Variant dict(g_variant_get_child_value(reply.get(), 0));
        return stringMap(dict.get());
    }
    std::optional<std::string> documentAttribute(std::string_view name) override {
        if (!implements(documentInterface)) return std::nullopt;
        const std::string key(name);
        return stringReply(call(documentInterface, "GetAttributeValue", g_variant_new("(s)", key.c_str())));
    }
    bool setCaretOffset(int offset) override {
        return hasText() && boolReply(call(textInterface, "SetCaretOffset", g_variant_new("(i)", offset), "(b)"));
    }
    bool isEditableText() override { return implements(editableTextInterface); }
    bool insertText(int offset, std::string_view text) override {
        if (!isEditableText()) return false;
        const std::string s(text);
        // The length counts bytes, as the toolkits' insert calls take it.
        return boolReply(call(editableTextInterface, "InsertText",
                              g_variant_new("(isi)", offset, s.c_str(), gint32(s.size())), "(b)"));
    }

private:
    Variant call(const char* interface, const char* method, GVariant* args = nullptr,
                 const char* replyType = "(s)") const {
        return bus_->call(ref_.name, ref_.path, interface, method, args, replyType);
    }

    std::shared_ptr<Accessible> referenceReply(const Variant& reply) const {
        if (!reply) return nullptr;
        Variant so(g_variant_get_child_value(reply.get(), 0));
        return make(bus_, objectRef(so.get()));
    }

    bool implements(std::string_view interface) {
        if (!interfaces_) {
            interfaces_.emplace();
            Variant reply = call(accessibleInterface, "GetInterfaces", nullptr, "(as)");
            if (reply) {
                GVariantIter* it = nullptr;
                const char* name = nullptr;
                g_variant_get(reply.get(), "(as)", &it);
                while (g_variant_iter_next(it, "&s", &name)) interfaces_->emplace_back(name);
                g_variant_iter_free(it);
            }
        }
        for (const auto& i : *interfaces_)
            if (i == interface) return true;
        return false;
    }

    std::shared_ptr<Bus> bus_;
    ObjectRef ref_;
    std::optional<std::vector<std::string>> interfaces_;
};

}  // namespace

// What the bus's own thread saw of the focus events, for the thread that
// reads the tree. Shared, since the filter may run once more after its removal.
struct FocusEvents {
    struct Event {
        ObjectRef source;
        bool gained = false;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Event> pending;  // in arrival order, applied by the next focused()
    std::uint64_t seen = 0;
};

struct AtspiDesktop::Impl {
    std::shared_ptr<Bus> bus;
    std::shared_ptr<FocusEvents> events = std::make_shared<FocusEvents>();
    guint filter = 0;
    guint registryWatch = 0;
    GSource* registerLater = nullptr;
    std::optional<ObjectRef> focus;
    std::optional<std::chrono::steady_clock::time_point> lost;  // when an event took the focus from `focus`
    bool eventSinceSearch = false;
    std::optional<std::chrono::steady_clock::time_point> lastSearch;

    // On GDBus's worker thread, as each message comes in: a focus event is
    // known at once, not when this thread's loop next gets round to it (a
    // capture asked for at the same focus change would find the old focus).
    static GDBusMessage* filterFocusEvents(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                           gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
        const char* interface = g_dbus_message_get_interface(message);
        const char* member = g_dbus_message_get_member(message);
        const char* sender = g_dbus_message_get_sender(message);
        const char* path = g_dbus_message_get_path(message);
        GVariant* body = g_dbus_message_get_body(message);
        if (!interface || !member || !sender || !path || !body ||
            std::string_view(interface) != "org.a11y.atspi.Event.Object" || std::string_view(member) != "StateChanged")
            return message;
        // Only the detail and its value are read: the tail differs between
        // toolkits ("(siiva{sv})" from GTK's bridge, the older "(siiv(so))" from Qt 6).
        if (!g_variant_is_container(body) || g_variant_n_children(body) < 2) return message;
        Variant first(g_variant_get_child_value(body, 0));
        Variant second(g_variant_get_child_value(body, 1));
        if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING) ||
            !g_variant_is_of_type(second.get(), G_VARIANT_TYPE_INT32) ||
            std::string_view(g_variant_get_string(first.get(), nullptr)) != "focused")
            return message;
        const gint32 detail1 = g_variant_get_int32(second.get());
        auto* events = static_cast<std::shared_ptr<FocusEvents>*>(data)->get();
        std::lock_guard lock(events->mutex);
        // A burst of events between two reads needs only its tail.
        if (events->pending.size() >= 64) events->pending.erase(events->pending.begin(), events->pending.begin() + 32);
        events->pending.push_back({ObjectRef{sender, path}, detail1 != 0});
        ++events->seen;
        events->arrived.notify_all();
        return message;
    }

    // The registry keeps its listeners only while it runs, and applications
    // send state changes only while it lists a listener: register with every
    // registry that appears (the first application to start activates it,
    // often after us; a restarted one knows nobody). Not at once: the
    // application that activated it asks for the listeners first and only
    // then listens for new ones (Qt 6 does), so it would miss us.
    static void onRegistryAppeared(GDBusConnection*, const char*, const char*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->registerLater) {
            g_source_destroy(impl->registerLater);
            g_source_unref(impl->registerLater);
        }
        GSource* later = g_timeout_source_new(registerDelayMs);
        g_source_set_callback(
            later,
            [](gpointer data) -> gboolean {
                auto* impl = static_cast<Impl*>(data);
                g_source_unref(impl->registerLater);
                impl->registerLater = nullptr;
                g_dbus_connection_call(impl->bus->connection(), registryName, registryPath, "org.a11y.atspi.Registry",
                                       "RegisterEvent",
                                       g_variant_new("(s@ass)", focusEvent, g_variant_new_strv(nullptr, 0), ""),
                                       G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs, nullptr,
                                       &Impl::onRegistered, nullptr);
                return G_SOURCE_REMOVE;
            },
            impl, nullptr);
        g_source_attach(later, g_main_context_get_thread_default());
        impl->registerLater = later;
    }

    static void onRegistered(GObject* connection, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
        if (reply) g_variant_unref(reply);
        if (!error) return;
        // A registry older than the properties' form takes the name alone.
        const bool oldForm = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS) ||
                             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        g_error_free(error);
        if (oldForm)
            g_dbus_connection_call(G_DBUS_CONNECTION(connection), registryName, registryPath,
                                   "org.a11y.atspi.Registry", "RegisterEvent", g_variant_new("(s)", focusEvent),
                                   G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs, nullptr,
                                   nullptr, nullptr);
    }

    // On the reading thread: the events come since the last call, in order.
    void applyFocusEvents() {
        std::vector<FocusEvents::Event> batch;
        {
            std::lock_guard lock(events->mutex);
            batch.swap(events->pending);
        }
        for (auto& event : batch) {
            eventSinceSearch = true;
            if (event.gained) {
                // Our own windows (settings, first run) are never a field to complete,
                // and asking them from here waits on our main thread.
                focus = bus->isOwnProcess(event.source.name) ? std::nullopt
                                                             : std::optional<ObjectRef>(std::move(event.source));
                lost.reset();
            } else if (focus == event.source) {
                focus.reset();
                lost = std::chrono::steady_clock::now();
            }
        }
    }

    // Right after the focus left an object the event naming the next one is
    // usually a few milliseconds away (the input method's focus change comes
    // by another bus and may come first): wait for it rather than search
    // whole windows for it.
    void awaitNextFocus() {
        if (focus || !lost) return;
        const auto until = *lost + nextFocusWait;
        lost.reset();
        std::unique_lock lock(events->mutex);
        events->arrived.wait_until(lock, until, [&] {
            for (const auto& event : events->pending)
                if (event.gained) return true;
            return false;
        });
    }

    // The window's focused object in one request, where the application
    // answers it (GTK's bridge, LibreOffice, the browsers): an office window's
    // toolbars hold more objects than a walk may visit. The first in the
    // tree's order, the one a walk finds.
    std::shared_ptr<Accessible> focusedByCollection(const std::shared_ptr<Accessible>& window) {
        auto* object = dynamic_cast<BusObject*>(window.get());
        if (!object) return nullptr;
        // The protocol's match rule: states (bit 12, focused), attributes,
        // roles and interfaces, each with how it matches; then sorted in tree
        // order, every match, below the window's descendants too.
        constexpr gint32 focusedState = 12, matchAll = 1, matchNone = 3;
        constexpr guint32 canonicalOrder = 1;
        const gint32 states[2] = {gint32(1) << focusedState, 0};
        const gint32 roles[4] = {0, 0, 0, 0};
        GVariant* rule = g_variant_new(
            "(@aii@a{ss}i@aii@asib)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, states, 2, sizeof(gint32)),
            matchAll, g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), matchNone,
            g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, roles, 4, sizeof(gint32)), matchNone,
            g_variant_new_strv(nullptr, 0), matchNone, FALSE);
        Variant reply = bus->call(object->ref().name, object->ref().path, "org.a11y.atspi.Collection", "GetMatches",
                                  g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, canonicalOrder, 0, TRUE),
                                  "(a(so))");
        if (!reply) return nullptr;
        Variant matches(g_variant_get_child_value(reply.get(), 0));
        const gsize n = g_variant_n_children(matches.get());
        for (gsize i = 0; i < n && i < 16; ++i) {
            Variant so(g_variant_get_child_value(matches.get(), i));
            if (auto found = BusObject::make(bus, objectRef(so.get()))) return found;
        }
        return nullptr;
    }

    // The focused object inside the active window of any other application.
    std::shared_ptr<Accessible> searchActiveWindows() {
        auto desktop = BusObject::make(bus, ObjectRef{registryName, rootPath});
        int budget = searchLimit;
        const int apps = desktop->childCount();
        for (int a = 0; a < apps && budget > 0; ++a) {
            auto app = desktop->child(a);
            if (!app) continue;
            auto pid = app->processID();
            if (pid && *pid == getpid()) continue;
            const int windows = app->childCount();
            for (int w = 0; w < windows && budget > 0; ++w) {
                auto window = app->child(w);
                if (!window || !window->hasState(AccessibleState::active)) continue;
                if (auto found = focusedByCollection(window)) return found;
                if (auto found = searchFocused(window, budget)) return found;
            }
        }
        return nullptr;
    }
};

std::shared_ptr<AtspiDesktop> AtspiDesktop::connect() {
    const std::string address = accessibilityBusAddress(1500);
    if (address.empty()) return nullptr;
    GDBusConnection* connection = connectToBusAt(address);
    if (!connection) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->bus = std::make_shared<Bus>(connection);
    impl->filter = g_dbus_connection_add_filter(
        connection, &Impl::filterFocusEvents, new std::shared_ptr<FocusEvents>(impl->events),
        [](gpointer data) { delete static_cast<std::shared_ptr<FocusEvents>*>(data); });
    // The signals are broadcast: only a match rule brings them to us.
    impl->bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                    g_variant_new("(s)", focusMatchRule), "()");
    // Its callbacks come on this thread's main context.
    impl->registryWatch = g_bus_watch_name_on_connection(connection, registryName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                         &Impl::onRegistryAppeared, nullptr, impl.get(), nullptr);
    return std::shared_ptr<AtspiDesktop>(new AtspiDesktop(std::move(impl)));
}

AtspiDesktop::AtspiDesktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AtspiDesktop::~AtspiDesktop() {
    g_bus_unwatch_name(impl_->registryWatch);
    if (impl_->registerLater) {
        g_source_destroy(impl_->registerLater);
        g_source_unref(impl_->registerLater);
    }
    g_dbus_connection_remove_filter(impl_->bus->connection(), impl_->filter);
    impl_->bus->call(registryName, registryPath, "org.a11y.atspi.Registry", "DeregisterEvent",
                     g_variant_new("(s)", focusEvent), "()");
}

std::uint64_t AtspiDesktop::focusEventsSeen() const {
    std::lock_guard lock(impl_->events->mutex);
    return impl_->events->seen;
}

std::shared_ptr<Accessible> AtspiDesktop::focusedByEvents() {
    impl_->applyFocusEvents();
    impl_->awaitNextFocus();
    impl_->applyFocusEvents();
    if (!impl_->focus) return nullptr;
    auto object = BusObject::make(impl_->bus, impl_->focus);
    if (!object->hasState(AccessibleState::focused)) return nullptr;
    int budget = proxySearchLimit;
    auto text = focusedTextWithin(object, budget);
    if (auto* inner = dynamic_cast<BusObject*>(text.get()); inner && text != object) impl_->focus = inner->ref();
    return text;
}

std::shared_ptr<Accessible> AtspiDesktop::focused() {
    if (auto named = focusedByEvents()) return named;
    // No event named the focus (or it named a window that passed the focus
    // on): search, but not on every call, since it walks whole windows.
    const auto now = std::chrono::steady_clock::now();
    if (impl_->lastSearch && now - *impl_->lastSearch < searchInterval && !impl_->eventSinceSearch) return nullptr;
    impl_->lastSearch = now;
    impl_->eventSinceSearch = false;
    auto found = searchFocus();
    if (auto* object = dynamic_cast<BusObject*>(found.get())) impl_->focus = object->ref();
    return found;
}

std::shared_ptr<Accessible> AtspiDesktop::searchFocus() {
    const auto started = std::chrono::steady_clock::now();
    auto found = impl_->searchActiveWindows();
    if (found) {
        int budget = proxySearchLimit;
        found = focusedTextWithin(found, budget);
    }
    if (imeTracing()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        imeTrace("accessibility: searched the active windows for the focus in %lld ms (%s)",
                 static_cast<long long>(ms.count()), found ? "found" : "none");
    }
    return found;
}

bool AtspiDesktop::closed() const {
    return g_dbus_connection_is_closed(impl_->bus->connection());
}

std::shared_ptr<Accessible> AtspiDesktop::root() {
    return BusObject::make(impl_->bus, ObjectRef{registryName, rootPath});
}

}  // namespace murvel::InputMethod
