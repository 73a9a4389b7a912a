#pragma once

// The input method as the pipeline sees it. `InputMethodService` owns the
// engine, the field state and the registration with ibus-daemon; the key
// source and the focus source are small views on it (their start() methods
// differ only in result, so they are two objects).

#include "InputMethod/ImeEngine.hpp"
#include "InputMethod/ImeRegistration.hpp"
#include "InputMethod/ImeSession.hpp"
#include "MurvelAppCore/FocusSource.hpp"
#include "MurvelAppCore/KeyEvent.hpp"
#include "MurvelAppCore/KeySource.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace murvel::InputMethod {

// What became of the connection to ibus-daemon since the start: when it was
// last lost and when it came back (nothing while it never was).
struct ConnectionRecord {
    using Clock = std::chrono::system_clock;
    int losses = 0;
    std::optional<Clock::time_point> lostAt;
    std::optional<Clock::time_point> backAt;  // unset while the daemon is still away
};

class InputMethodService {
public:
    explicit InputMethodService(RegistrationOptions options = {});
    ~InputMethodService();
    InputMethodService(const InputMethodService&) = delete;
    InputMethodService& operator=(const InputMethodService&) = delete;

    // Registers with ibus-daemon once and becomes the global engine; false
    // (with lastError()) when no daemon answers.
    bool ensureRegistered();
    ImeSession& session() { return session_; }
    EngineHandle& engine() { return engine_; }
    Registration* registration() { return registration_.get(); }
    const std::string& lastError() const { return error_; }

    // Called once the daemon confirmed (or refused) the engine.
    std::function<void(bool)> onEngineSet;
    // Called when the daemon went away and when the engine is registered again.
    std::function<void()> onConnectionChanged;
    // Called when the first registration gave way to another agent of the session
    // (lastError() is kAnotherAgentRuns): that one serves it, and this one has nothing to do.
    std::function<void()> onAnotherAgent;
    const ConnectionRecord& connection() const { return connection_; }
    // How often a lost daemon is looked for again.
    std::chrono::milliseconds reconnectInterval{500};
    // True while the focused field is one of Murvel's own: its keys pass
    // untouched and never reach the key handler.
    std::function<bool()> passesAllKeys;

    KeySource& keys();
    FocusSource& focus();
    std::shared_ptr<KeySource> sharedKeys(const std::shared_ptr<InputMethodService>& self);
    std::shared_ptr<FocusSource> sharedFocus(const std::shared_ptr<InputMethodService>& self);

    // The KeyEvent of a classified press (nothing for modifier keys alone).
    static std::optional<KeyEvent> keyEvent(const KeyPress& press);
    // Whether the pipeline, taking keys for `taken` alone, passes the key
    // whatever its state, and the engine's composer has no use for it.
    static bool passesWhatever(const std::vector<KeystrokeShortcut>& taken, std::uint32_t keysym,
                               std::uint32_t evdevCode, std::uint32_t state);

    // Sends Ctrl+V to the focused field through the engine; false when there
    // is no field (or a secret one) or no engine object to send it through.
    bool sendPasteShortcut();

    class Keys;
    class Focus;

private:
    // A fresh registration with the daemon, wired to this service; false when none answers.
    bool connectRegistration();
    void connectionLost();
    // One attempt of the reconnect timer; true when it may stop.
    bool reconnect();
    void stopReconnecting();
    void adoptInputSource(bool installed);

    RegistrationOptions options_;
    EngineHandle engine_;
    ImeSession session_{engine_};
    std::unique_ptr<Registration> registration_;
    std::unique_ptr<Keys> keys_;
    std::unique_ptr<Focus> focus_;
    std::string error_;
    ConnectionRecord connection_;
    unsigned reconnectSource_ = 0;  // the GLib timer while the daemon is away
    bool wanted_ = false;           // a source started: a lost daemon is waited for
    bool adoptedSource_ = false;    // GNOME's input sources were offered Murvel (undone at the end)
    unsigned adoptSource_ = 0;      // the GLib timer that offers it a moment after a stale list was put back
    bool adoptInstalled_ = false;
    bool registeredOnce_ = false;
    bool gaveWay_ = false;  // the first registration gave way to another agent
};

class InputMethodService::Keys final : public KeySource {
public:
    explicit Keys(InputMethodService& service) : service_(service) {}
    void setHandler(Handler handler) override { handler_ = std::move(handler); }
    void setTakenKeys(std::vector<KeystrokeShortcut> taken) override;
    bool start() override;
    void stop() override { running_ = false; }
    bool deliver(const KeyPress& press);

private:
    InputMethodService& service_;
    Handler handler_;
    std::vector<KeystrokeShortcut> taken_;
    bool running_ = false;
};

class InputMethodService::Focus final : public FocusSource {
public:
    explicit Focus(InputMethodService& service) : service_(service) {}
    void setCallbacks(std::function<void()> onFocusChanged, std::function<void()> onCaretMoved) override {
        onFocusChanged_ = std::move(onFocusChanged);
        onCaretMoved_ = std::move(onCaretMoved);
    }
    void start() override;
    void stop() override { running_ = false; }
    void focusChanged() {
        if (running_ && onFocusChanged_) onFocusChanged_();
    }
    void caretMoved() {
        if (running_ && onCaretMoved_) onCaretMoved_();
    }

private:
    InputMethodService& service_;
    std::function<void()> onFocusChanged_;
    std::function<void()> onCaretMoved_;
    bool running_ = false;
};

}  // namespace murvel::InputMethod
