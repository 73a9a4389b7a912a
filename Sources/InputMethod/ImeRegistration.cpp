#include "InputMethod/ImeRegistration.hpp"

#include "MurvelBase/MurvelLog.hpp"

#include <ibus.h>

#include <thread>

namespace murvel::InputMethod {

struct Registration::Impl {
    IBusBus* bus = nullptr;
    IBusFactory* factory = nullptr;
    EngineListener* listener = nullptr;
    EngineHandle* handle = nullptr;
    Registration* owner = nullptr;
    std::string engineName;
    gulong disconnectedHandler = 0;
    GCancellable* cancellable = nullptr;
    std::string claimedName;  // the component's name, once this connection holds it
};

namespace {

IBusEngine* createEngine(IBusFactory* factory, const gchar* engineName, gpointer data) {
    auto* impl = static_cast<Registration::Impl*>(data);
    if (!engineName || impl->engineName != engineName) return nullptr;
    static guint serial = 0;
    gchar* path = g_strdup_printf("/org/freedesktop/IBus/Engine/Murvel/%u", ++serial);
    GDBusConnection* connection = ibus_service_get_connection(IBUS_SERVICE(factory));
    EngineObject* engine = createEngineObject(connection, engineName, path, impl->listener, impl->handle);
    g_free(path);
    return reinterpret_cast<IBusEngine*>(engine);
}

void engineSet(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    gboolean ok = ibus_bus_set_global_engine_async_finish(IBUS_BUS(source), result, &error);
    if (error) {
        bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        if (cancelled) return;  // the registration is gone
    }
    auto* impl = static_cast<Registration::Impl*>(data);
    MurvelLog::pipeline().notice(ok ? "input method: engine set" : "input method: setting the engine failed");
    if (impl->owner && impl->owner->onEngineSet) impl->owner->onEngineSet(ok);
}

void disconnected(IBusBus* /*bus*/, gpointer data) {
    auto* impl = static_cast<Registration::Impl*>(data);
    MurvelLog::pipeline().error("input method: ibus-daemon disconnected");
    if (impl->owner && impl->owner->onDisconnected) impl->owner->onDisconnected();
}

bool ownsName(guint reply) {
    return reply == IBUS_BUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || reply == IBUS_BUS_REQUEST_NAME_REPLY_ALREADY_OWNER;
}

}  // namespace

bool agentNameHeld(const std::string& componentName, std::chrono::milliseconds patience) {
    ibus_init();
    IBusBus* bus = ibus_bus_new();
    bool held = ibus_bus_is_connected(bus);
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (held && (held = ibus_bus_name_has_owner(bus, componentName.c_str())) &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_object_unref(bus);
    return held;
}

std::unique_ptr<Registration> Registration::connect(EngineListener& listener, EngineHandle& handle,
                                                    const RegistrationOptions& options, std::string& error) {
    ibus_init();
    auto impl = std::make_unique<Impl>();
    impl->listener = &listener;
    impl->handle = &handle;
    impl->engineName = options.engineName;
    impl->bus = ibus_bus_new();
    if (!ibus_bus_is_connected(impl->bus)) {
        error = "no ibus-daemon on this session (is IBus running?)";
        g_object_unref(impl->bus);
        return nullptr;
    }
    GDBusConnection* connection = ibus_bus_get_connection(impl->bus);
    impl->factory = ibus_factory_new(connection);
    g_signal_connect(impl->factory, "create-engine", G_CALLBACK(createEngine), impl.get());
    impl->disconnectedHandler = g_signal_connect(impl->bus, "disconnected", G_CALLBACK(disconnected), impl.get());

    auto giveUp = [&](std::string why) -> std::unique_ptr<Registration> {
        error = std::move(why);
        g_signal_handler_disconnect(impl->bus, impl->disconnectedHandler);
        ibus_object_destroy(IBUS_OBJECT(impl->factory));
        g_object_unref(impl->bus);
        return nullptr;
    };
    // Claimed before registering, so that of two agents started together (the login item and the
    // one the daemon starts for Murvel's input source) one serves the session: the check at start
    // sees no holder for either. Never queued: the daemon would take the holder's engine for ours.
    // Holding it has the daemon take this process for the installed component (all the daemon's
    // own start does), so it starts no other. A failed call changes nothing for an agent that
    // registers its component itself (as before).
    if (options.startedByDaemon || options.giveWayToAnotherAgent) {
        const guint reply =
            ibus_bus_request_name(impl->bus, options.componentName.c_str(), IBUS_BUS_NAME_FLAG_DO_NOT_QUEUE);
        if (reply == IBUS_BUS_REQUEST_NAME_REPLY_EXISTS) return giveUp(kAnotherAgentRuns);
        if (ownsName(reply))
            impl->claimedName = options.componentName;
        else if (options.startedByDaemon)
            return giveUp("could not claim the bus name " + options.componentName);
    }
    if (options.startedByDaemon) {
        std::unique_ptr<Registration> registration(new Registration(std::move(impl), options));
        registration->impl_->owner = registration.get();
        return registration;
    }
    // Asked before registering: the daemon's list holds installed engines only.
    bool installed = false;
    const gchar* names[] = {options.engineName.c_str(), nullptr};
    if (IBusEngineDesc** found = ibus_bus_get_engines_by_names(impl->bus, names)) {
        for (IBusEngineDesc** d = found; *d; ++d) {
            installed = true;
            g_object_unref(*d);
        }
        g_free(found);
    }
    IBusComponent* component = ibus_component_new_varargs(
        "name", options.componentName.c_str(), "description", "Murvel inline autocomplete", "version", "0.1.0",
        "license", "MIT", "author", "Murvel", "homepage", "", "command-line", "", "textdomain", "murvel", nullptr);
    IBusEngineDesc* desc = ibus_engine_desc_new_varargs(
        "name", options.engineName.c_str(), "longname", "Murvel", "description", "Inline autocomplete", "language",
        "en", "license", "MIT", "author", "Murvel", "icon", "murvel", "layout", "default", "rank", 0, nullptr);
    ibus_component_add_engine(component, desc);
    gboolean registered = ibus_bus_register_component(impl->bus, component);
    g_object_unref(component);
    if (!registered) return giveUp("ibus-daemon refused to register the Murvel component");
    std::unique_ptr<Registration> registration(new Registration(std::move(impl), options));
    Impl* raw = registration->impl_.get();
    raw->owner = registration.get();
    registration->installed_ = installed;
    if (options.becomeGlobalEngine) {
        // The synchronous call deadlocks: the daemon calls back into our factory
        // while we would be blocked waiting for it.
        raw->cancellable = g_cancellable_new();
        ibus_bus_set_global_engine_async(raw->bus, options.engineName.c_str(), -1, raw->cancellable, engineSet, raw);
    }
    return registration;
}

Registration::Registration(std::unique_ptr<Impl> impl, RegistrationOptions options)
    : impl_(std::move(impl)), options_(std::move(options)) {}

Registration::~Registration() {
    impl_->owner = nullptr;
    if (impl_->cancellable) {
        g_cancellable_cancel(impl_->cancellable);
        g_object_unref(impl_->cancellable);
    }
    g_signal_handler_disconnect(impl_->bus, impl_->disconnectedHandler);
    ibus_object_destroy(IBUS_OBJECT(impl_->factory));
    // Let go at once, not when the connection ends: a relaunch waits for it.
    if (!impl_->claimedName.empty() && ibus_bus_is_connected(impl_->bus))
        ibus_bus_release_name(impl_->bus, impl_->claimedName.c_str());
    g_object_unref(impl_->bus);
}

bool Registration::connected() const {
    return ibus_bus_is_connected(impl_->bus);
}

}  // namespace murvel::InputMethod
