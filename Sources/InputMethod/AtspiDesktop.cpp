#include "InputMethod/AtspiDesktop.hpp"

#include <atspi/atspi.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace murvel::InputMethod {

namespace {

// Short enough that a frozen application delays a capture, not the desktop.
constexpr int callTimeoutMs = 800;
constexpr int startupTimeoutMs = 1500;
// The search for the focus when no focus event was seen stops after this many objects.
constexpr int searchLimit = 1500;
constexpr std::chrono::milliseconds searchInterval{1000};

struct GObjectUnref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using Ref = std::unique_ptr<T, GObjectUnref>;

// Runs an AT-SPI call with an error slot, dropping the error.
template <typename F>
auto call(F&& f) {
    GError* error = nullptr;
    auto result = f(&error);
    if (error) g_error_free(error);
    return result;
}

std::optional<std::string> taken(gchar* s) {
    if (!s) return std::nullopt;
    std::string out(s);
    g_free(s);
    return out;
}

std::map<std::string, std::string> fromHash(GHashTable* table) {
    std::map<std::string, std::string> out;
    if (!table) return out;
    GHashTableIter it;
    gpointer key = nullptr, value = nullptr;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        if (key && value) out.emplace(static_cast<const char*>(key), static_cast<const char*>(value));
    }
    g_hash_table_unref(table);
    return out;
}

std::optional<Rect> fromRect(AtspiRect* r) {
    if (!r) return std::nullopt;
    Rect out{double(r->x), double(r->y), double(r->width), double(r->height)};
    g_free(r);
    return out;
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

class AtspiObject final : public Accessible {
public:
    // Takes a reference of its own.
    explicit AtspiObject(AtspiAccessible* object) : object_(static_cast<AtspiAccessible*>(g_object_ref(object))) {}
    ~AtspiObject() override { g_object_unref(object_); }
    AtspiObject(const AtspiObject&) = delete;
    AtspiObject& operator=(const AtspiObject&) = delete;

    static std::shared_ptr<Accessible> wrap(AtspiAccessible* taken) {
        if (!taken) return nullptr;
        auto out = std::make_shared<AtspiObject>(taken);
        g_object_unref(taken);
        return out;
    }

    std::optional<std::string> roleName() override {
        return taken(call([&](GError** e) { return atspi_accessible_get_role_name(object_, e); }));
    }
    std::optional<std::string> name() override {
        return taken(call([&](GError** e) { return atspi_accessible_get_name(object_, e); }));
    }
    std::optional<std::string> description() override {
        return taken(call([&](GError** e) { return atspi_accessible_get_description(object_, e); }));
    }
    bool hasState(AccessibleState state) override {
        Ref<AtspiStateSet> set(atspi_accessible_get_state_set(object_));
        return set && atspi_state_set_contains(set.get(), stateType(state));
    }
    std::map<std::string, std::string> attributes() override {
        return fromHash(call([&](GError** e) { return atspi_accessible_get_attributes(object_, e); }));
    }
    std::shared_ptr<Accessible> parent() override {
        return wrap(call([&](GError** e) { return atspi_accessible_get_parent(object_, e); }));
    }
    int childCount() override {
        return std::max(0, call([&](GError** e) { return atspi_accessible_get_child_count(object_, e); }));
    }
    std::shared_ptr<Accessible> child(int index) override {
        return wrap(call([&](GError** e) { return atspi_accessible_get_child_at_index(object_, index, e); }));
    }
    std::vector<std::shared_ptr<Accessible>> labelledBy() override {
        std::vector<std::shared_ptr<Accessible>> out;
        GArray* relations = call([&](GError** e) { return atspi_accessible_get_relation_set(object_, e); });
        if (!relations) return out;
        for (guint i = 0; i < relations->len; ++i) {
            AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
            if (atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY) {
                for (gint t = 0; t < atspi_relation_get_n_targets(relation); ++t) {
                    if (auto target = wrap(atspi_relation_get_target(relation, t))) out.push_back(target);
                }
            }
            g_object_unref(relation);
        }
        g_array_free(relations, TRUE);
        return out;
    }
    std::optional<std::string> applicationName() override {
        Ref<AtspiAccessible> app(call([&](GError** e) { return atspi_accessible_get_application(object_, e); }));
        if (!app) return std::nullopt;
        return taken(call([&](GError** e) { return atspi_accessible_get_name(app.get(), e); }));
    }
    std::optional<std::int64_t> processID() override {
        guint pid = call([&](GError** e) { return atspi_accessible_get_process_id(object_, e); });
        if (pid == 0) return std::nullopt;
        return std::int64_t(pid);
    }
    std::optional<Rect> extents() override {
        Ref<AtspiComponent> c(atspi_accessible_get_component_iface(object_));
        if (!c) return std::nullopt;
        return fromRect(
            call([&](GError** e) { return atspi_component_get_extents(c.get(), ATSPI_COORD_TYPE_SCREEN, e); }));
    }

    bool hasText() override { return textIface() != nullptr; }
    std::optional<int> characterCount() override {
        auto t = textIface();
        if (!t) return std::nullopt;
        GError* error = nullptr;
        gint n = atspi_text_get_character_count(t.get(), &error);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        return n;
    }
    std::optional<std::string> text(int start, int end) override {
        auto t = textIface();
        if (!t) return std::nullopt;
        return taken(call([&](GError** e) { return atspi_text_get_text(t.get(), start, end, e); }));
    }
    std::optional<int> caretOffset() override {
        auto t = textIface();
        if (!t) return std::nullopt;
        GError* error = nullptr;
        gint offset = atspi_text_get_caret_offset(t.get(), &error);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        if (offset < 0) return std::nullopt;
        return offset;
    }
    std::optional<std::pair<int, int>> selection() override {
        auto t = textIface();
        if (!t) return std::nullopt;
        AtspiRange* r = call([&](GError** e) { return atspi_text_get_selection(t.get(), 0, e); });
        if (!r) return std::nullopt;
        std::pair<int, int> out{r->start_offset, r->end_offset};
        g_free(r);
        if (out.first == out.second) return std::nullopt;
        return out;
    }
    std::optional<Rect> characterExtents(int offset) override {
        auto t = textIface();
        if (!t) return std::nullopt;
        return fromRect(call(
            [&](GError** e) { return atspi_text_get_character_extents(t.get(), offset, ATSPI_COORD_TYPE_SCREEN, e); }));
    }
    std::map<std::string, std::string> textAttributes(int offset) override {
        auto t = textIface();
        if (!t) return {};
        gint start = 0, end = 0;
        return fromHash(
            call([&](GError** e) { return atspi_text_get_attribute_run(t.get(), offset, TRUE, &start, &end, e); }));
    }
    std::optional<std::string> documentAttribute(std::string_view name) override {
        Ref<AtspiDocument> d(atspi_accessible_get_document_iface(object_));
        if (!d) return std::nullopt;
        std::string key(name);
        return taken(
            call([&](GError** e) { return atspi_document_get_document_attribute_value(d.get(), key.data(), e); }));
    }
    bool setCaretOffset(int offset) override {
        auto t = textIface();
        return t && call([&](GError** e) { return atspi_text_set_caret_offset(t.get(), offset, e); }) != FALSE;
    }
    bool isEditableText() override {
        Ref<AtspiEditableText> t(atspi_accessible_get_editable_text_iface(object_));
        return t != nullptr;
    }
    bool insertText(int offset, std::string_view text) override {
        Ref<AtspiEditableText> t(atspi_accessible_get_editable_text_iface(object_));
        if (!t) return false;
        std::string s(text);
        return call([&](GError** e) {
                   return atspi_editable_text_insert_text(t.get(), offset, s.c_str(), gint(s.size()), e);
               }) != FALSE;
    }

private:
    Ref<AtspiText> textIface() { return Ref<AtspiText>(atspi_accessible_get_text_iface(object_)); }

    AtspiAccessible* object_;
};

}  // namespace

struct AtspiDesktop::Impl {
    AtspiEventListener* listener = nullptr;
    AtspiAccessible* focus = nullptr;  // our reference, or null
    bool eventSinceSearch = false;
    std::optional<std::chrono::steady_clock::time_point> lastSearch;

    void setFocus(AtspiAccessible* object) {
        if (object) g_object_ref(object);
        if (focus) g_object_unref(focus);
        focus = object;
    }

    static void onFocusEvent(AtspiEvent* event, void* data) {
        auto* impl = static_cast<Impl*>(data);
        impl->eventSinceSearch = true;
        if (event->source) {
            if (event->detail1) {
                impl->setFocus(event->source);
            } else if (impl->focus == event->source) {
                impl->setFocus(nullptr);
            }
        }
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    // Depth first through one window for the focused object.
    static AtspiAccessible* search(AtspiAccessible* object, int& budget) {
        if (--budget < 0) return nullptr;
        Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object));
        if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED))
            return static_cast<AtspiAccessible*>(g_object_ref(object));
        int n = std::max(0, call([&](GError** e) { return atspi_accessible_get_child_count(object, e); }));
        for (int i = 0; i < n && budget > 0; ++i) {
            Ref<AtspiAccessible> child(
                call([&](GError** e) { return atspi_accessible_get_child_at_index(object, i, e); }));
            if (!child) continue;
            if (AtspiAccessible* found = search(child.get(), budget)) return found;
        }
        return nullptr;
    }

    // The focused object inside the active window of any other application.
    static AtspiAccessible* searchActiveWindows() {
        Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return nullptr;
        int budget = searchLimit;
        const auto self = guint(getpid());
        int apps = std::max(0, call([&](GError** e) { return atspi_accessible_get_child_count(desktop.get(), e); }));
        for (int a = 0; a < apps && budget > 0; ++a) {
            Ref<AtspiAccessible> app(
                call([&](GError** e) { return atspi_accessible_get_child_at_index(desktop.get(), a, e); }));
            if (!app || call([&](GError** e) { return atspi_accessible_get_process_id(app.get(), e); }) == self)
                continue;
            int windows = std::max(0, call([&](GError** e) { return atspi_accessible_get_child_count(app.get(), e); }));
            for (int w = 0; w < windows && budget > 0; ++w) {
                Ref<AtspiAccessible> window(
                    call([&](GError** e) { return atspi_accessible_get_child_at_index(app.get(), w, e); }));
                if (!window) continue;
                Ref<AtspiStateSet> states(atspi_accessible_get_state_set(window.get()));
                if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE)) continue;
                if (AtspiAccessible* found = search(window.get(), budget)) return found;
            }
        }
        return nullptr;
    }
};

std::shared_ptr<AtspiDesktop> AtspiDesktop::connect(void* context) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !std::getenv("XDG_RUNTIME_DIR")) return nullptr;
    int rc = atspi_init();
    if (rc != 0 && rc != 1) return nullptr;
    atspi_set_main_context(static_cast<GMainContext*>(context));
    atspi_set_timeout(callTimeoutMs, startupTimeoutMs);
    auto impl = std::make_unique<Impl>();
    impl->listener = atspi_event_listener_new(&Impl::onFocusEvent, impl.get(), nullptr);
    call([&](GError** e) { return atspi_event_listener_register(impl->listener, "object:state-changed:focused", e); });
    return std::shared_ptr<AtspiDesktop>(new AtspiDesktop(std::move(impl)));
}

AtspiDesktop::AtspiDesktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AtspiDesktop::~AtspiDesktop() {
    if (impl_->listener) {
        call([&](GError** e) {
            return atspi_event_listener_deregister(impl_->listener, "object:state-changed:focused", e);
        });
        g_object_unref(impl_->listener);
    }
    impl_->setFocus(nullptr);
}

std::shared_ptr<Accessible> AtspiDesktop::focused() {
    if (impl_->focus) {
        Ref<AtspiStateSet> states(atspi_accessible_get_state_set(impl_->focus));
        if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED))
            return std::make_shared<AtspiObject>(impl_->focus);
    }
    // No event named the focus (or it named a window that passed the focus
    // on): search, but not on every call, since it walks whole windows.
    const auto now = std::chrono::steady_clock::now();
    if (impl_->lastSearch && now - *impl_->lastSearch < searchInterval && !impl_->eventSinceSearch) return nullptr;
    impl_->lastSearch = now;
    impl_->eventSinceSearch = false;
    AtspiAccessible* found = Impl::searchActiveWindows();
    if (!found) return nullptr;
    impl_->setFocus(found);
    g_object_unref(found);
    return std::make_shared<AtspiObject>(impl_->focus);
}

std::shared_ptr<Accessible> AtspiDesktop::root() {
    return AtspiObject::wrap(atspi_get_desktop(0));
}

}  // namespace murvel::InputMethod
