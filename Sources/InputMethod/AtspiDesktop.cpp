#include "InputMethod/AtspiDesktop.hpp"

#include "InputMethod/BusConnection.hpp"

#include <gio/gio.h>
#include <unistd.h>

// For the protocol's numbers (states, relations, roles, coordinate types) and
// the roles' names only: nothing of libatspi that talks to the bus is used.
#include <atspi/atspi.h>

#include <chrono>
#include <cstdlib>
#include <map>

namespace murvel::InputMethod {

namespace {

// Short enough that a frozen application delays a capture, not the desktop.
constexpr int callTimeoutMs = 800;
// The search for the focus when no focus event was seen stops after this many objects.
constexpr int searchLimit = 1500;
constexpr std::chrono::milliseconds searchInterval{1000};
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

struct AtspiDesktop::Impl {
    std::shared_ptr<Bus> bus;
    guint subscription = 0;
    std::optional<ObjectRef> focus;
    bool eventSinceSearch = false;
    std::optional<std::chrono::steady_clock::time_point> lastSearch;

    static void onStateChanged(GDBusConnection*, const char* sender, const char* path, const char*, const char*,
                               GVariant* parameters, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (!sender || !path || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(siiva{sv})"))) return;
        const char* detail = nullptr;
        gint32 detail1 = 0;
        g_variant_get_child(parameters, 0, "&s", &detail);
        g_variant_get_child(parameters, 1, "i", &detail1);
        if (std::string_view(detail) != "focused") return;
        impl->eventSinceSearch = true;
        ObjectRef source{sender, path};
        if (detail1) {
            // Our own windows (settings, first run) are never a field to complete,
            // and asking them from here waits on our main thread.
            impl->focus = impl->bus->isOwnProcess(sender) ? std::nullopt : std::optional<ObjectRef>(source);
        } else if (impl->focus == source) {
            impl->focus.reset();
        }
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
    // Delivered on this thread's main context.
    impl->subscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr, "focused",
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::onStateChanged, impl.get(), nullptr);
    // Applications send the events only while someone has asked the registry for them.
    if (!impl->bus->call(registryName, registryPath, "org.a11y.atspi.Registry", "RegisterEvent",
                         g_variant_new("(s@ass)", focusEvent, g_variant_new_strv(nullptr, 0), ""), "()"))
        impl->bus->call(registryName, registryPath, "org.a11y.atspi.Registry", "RegisterEvent",
                        g_variant_new("(s)", focusEvent), "()");
    return std::shared_ptr<AtspiDesktop>(new AtspiDesktop(std::move(impl)));
}

AtspiDesktop::AtspiDesktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AtspiDesktop::~AtspiDesktop() {
    g_dbus_connection_signal_unsubscribe(impl_->bus->connection(), impl_->subscription);
    impl_->bus->call(registryName, registryPath, "org.a11y.atspi.Registry", "DeregisterEvent",
                     g_variant_new("(s)", focusEvent), "()");
}

std::shared_ptr<Accessible> AtspiDesktop::focused() {
    if (impl_->focus) {
        auto object = BusObject::make(impl_->bus, impl_->focus);
        if (object->hasState(AccessibleState::focused)) {
            int budget = proxySearchLimit;
            auto text = focusedTextWithin(object, budget);
            if (auto* inner = dynamic_cast<BusObject*>(text.get()); inner && text != object) impl_->focus = inner->ref();
            return text;
        }
    }
    // No event named the focus (or it named a window that passed the focus
    // on): search, but not on every call, since it walks whole windows.
    const auto now = std::chrono::steady_clock::now();
    if (impl_->lastSearch && now - *impl_->lastSearch < searchInterval && !impl_->eventSinceSearch) return nullptr;
    impl_->lastSearch = now;
    impl_->eventSinceSearch = false;
    auto found = impl_->searchActiveWindows();
    if (found) {
        int budget = proxySearchLimit;
        found = focusedTextWithin(found, budget);
    }
    if (auto* object = dynamic_cast<BusObject*>(found.get())) impl_->focus = object->ref();
    return found;
}

bool AtspiDesktop::closed() const {
    return g_dbus_connection_is_closed(impl_->bus->connection());
}

std::shared_ptr<Accessible> AtspiDesktop::root() {
    return BusObject::make(impl_->bus, ObjectRef{registryName, rootPath});
}

}  // namespace murvel::InputMethod
