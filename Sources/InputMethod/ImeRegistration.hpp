#pragma once

// Connects to the session's ibus-daemon, registers Murvel's component at run
// time and makes its engine the global one. The daemon then creates the
// engine object through our factory and drives it on the GLib main loop.

#include "InputMethod/ImeEngine.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace murvel::InputMethod {

// The engine's name in IBus, which `--doctor` also looks for.
inline constexpr const char* kEngineName = "murvel";

struct RegistrationOptions {
    std::string componentName = "org.murvel.Murvel";
    std::string engineName = kEngineName;
    // Set the engine as the global one as soon as it is registered.
    bool becomeGlobalEngine = true;
    // Started by ibus-daemon from the installed component file ("--ibus"):
    // the component is known already, so only its bus name is claimed.
    bool startedByDaemon = false;
    // Claim the component's name before registering, and give way (the error is
    // kAnotherAgentRuns) to another agent that holds it. Off when registering again
    // with a daemon that came back: that run keeps its engine as before.
    bool giveWayToAnotherAgent = true;
};

// Why a registration gave way: an agent of this session holds the component's name.
inline constexpr const char* kAnotherAgentRuns = "a Murvel agent already runs in this session";

// The component's name on the session's IBus bus is held by the agent that serves the session (the
// one the daemon started from the installed component, "--ibus", or one started otherwise); an agent
// started while one holds it has nothing to do. True when a process holds it after waiting up to
// `patience` for a holder that is quitting (a relaunch) to let go; false when it is free or no
// daemon answers.
bool agentNameHeld(const std::string& componentName, std::chrono::milliseconds patience);

class Registration {
public:
    // Nothing when no ibus-daemon answers on the session (the error says why).
    static std::unique_ptr<Registration> connect(EngineListener& listener, EngineHandle& handle,
                                                 const RegistrationOptions& options, std::string& error);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Called once with the result of the asynchronous set-global-engine call.
    std::function<void(bool ok)> onEngineSet;
    // Called when the daemon goes away.
    std::function<void()> onDisconnected;

    bool connected() const;
    // Whether the daemon knows the engine from an installed component file
    // (what GNOME Shell lists its input sources from), not only from us.
    bool engineInstalled() const { return installed_; }
    const RegistrationOptions& options() const { return options_; }

    struct Impl;

private:
    explicit Registration(std::unique_ptr<Impl> impl, RegistrationOptions options);
    std::unique_ptr<Impl> impl_;
    RegistrationOptions options_;
    bool installed_ = false;
};

}  // namespace murvel::InputMethod
