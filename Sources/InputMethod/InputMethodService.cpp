/*
 * Connects the IBus engine to the pipeline. Presses from the session become KeyEvents for the key
 * source's handler, whose answer decides whether the key is taken or passed on, while focus and
 * caret changes go to the focus source. Both sources share one registration with ibus-daemon, made
 * when either starts, and stopping a source leaves it up. A lost connection clears the field and
 * starts a GLib timer that retries until the daemon answers. The timers and callbacks hold a raw
 * pointer to the service, so the destructor removes them before anything else goes.
 */
#include "InputMethod/InputMethodService.hpp"

#include "InputMethod/GnomeInputSources.hpp"
#include "InputMethod/ImeTrace.hpp"
#include "MurvelCore/KeyCodeTable.hpp"

#include "MurvelBase/MurvelLog.hpp"

#include <glib.h>
#include <ibus.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace murvel::InputMethod {

InputMethodService::InputMethodService(RegistrationOptions options)
    : options_(std::move(options)), keys_(std::make_unique<Keys>(*this)), focus_(std::make_unique<Focus>(*this)) {
    session_.onKey = [this](const KeyPress& press) {
        if (passesAllKeys && passesAllKeys()) {
            imeTrace("key passed (own window)");
            return false;
        }
        return keys_->deliver(press);
    };
    // Set on the class and not on engine_, so the predicate is not tied to this object. It is
    // emptied at both ends of the service's life, and no earlier list of shortcuts stays in force.
    EngineHandle::setPassesAtOnce({});
    session_.onFocusChanged = [this] { focus_->focusChanged(); };
    session_.onCaretMoved = [this] { focus_->caretMoved(); };
}

InputMethodService::~InputMethodService() {
    EngineHandle::setPassesAtOnce({});
    stopReconnecting();
    if (adoptSource_) g_source_remove(adoptSource_);
    session_.onKey = nullptr;
    session_.onFocusChanged = nullptr;
    session_.onCaretMoved = nullptr;
    engine_.hidePreedit();
    // While the one-second timer is pending adoptedSource_ is still false, and nothing needs
    // undoing: connectRegistration() restored the list before it set the timer.
    if (adoptedSource_) GnomeInputSources::restore(options_.engineName);
    registration_.reset();
}

bool InputMethodService::connectRegistration() {
    // Tested before error_ is cleared, so lastError() still says kAnotherAgentRuns after later
    // calls.
    if (gaveWay_) return false;  // asked once: the other agent serves this session
    registration_.reset();
    error_.clear();
    RegistrationOptions options = options_;
    // Giving way is possible only until the first success. Once registered, a service that lost
    // its daemon registers again without yielding.
    options.giveWayToAnotherAgent = options_.giveWayToAnotherAgent && !registeredOnce_;
    registration_ = Registration::connect(session_, engine_, options, error_);
    if (!registration_) {
        if (error_ == kAnotherAgentRuns) {
            gaveWay_ = true;
            if (onAnotherAgent) onAnotherAgent();
        }
        return false;
    }
    registeredOnce_ = true;
    // The member is read when the answer comes, so an owner may set onEngineSet after registering.
    registration_->onEngineSet = [this](bool ok) {
        if (onEngineSet) onEngineSet(ok);
    };
    registration_->onDisconnected = [this] { connectionLost(); };
    // A pending adoptSource_ counts as well: a reconnect within that second must not offer the
    // source twice.
    if (!adoptedSource_ && !adoptSource_ && options_.becomeGlobalEngine && !options_.startedByDaemon) {
        // Once per run: a daemon that comes back finds the list as it was left.
        const bool installed = registration_->engineInstalled();
        if (GnomeInputSources::leftByARunThatDidNotQuit(options_.engineName)) {
            // Put back first, so that the shell sets the user's source and its
            // keymap, then Murvel again (which keeps the keymap in use).
            GnomeInputSources::restore(options_.engineName);
            // Kept in a member because the timer's callback captures nothing and gets only the
            // service pointer.
            adoptInstalled_ = installed;
            adoptSource_ = g_timeout_add(
                1000,
                [](gpointer data) -> gboolean {
                    auto* self = static_cast<InputMethodService*>(data);
                    // GLib drops the source on G_SOURCE_REMOVE. With the id left set, the
                    // destructor would remove a source that no longer exists.
                    self->adoptSource_ = 0;
                    self->adoptInputSource(self->adoptInstalled_);
                    return G_SOURCE_REMOVE;
                },
                this);
        } else {
            adoptInputSource(installed);
        }
    }
    return true;
}

void InputMethodService::adoptInputSource(bool installed) {
    // Set whatever adopt() reports, so it is tried once per run and the destructor restores the
    // list.
    adoptedSource_ = true;
    const std::string done = GnomeInputSources::adopt(options_.engineName, installed);
    if (!done.empty()) MurvelLog::pipeline().notice(done);
}

// True only with a live connection. A failed first attempt starts no timer, since only a lost
// connection does, so the caller has to ask again.
bool InputMethodService::ensureRegistered() {
    wanted_ = true;
    if (registration_ && registration_->connected()) return true;
    if (reconnectSource_) return false;  // the timer brings it back
    return connectRegistration();
}

void InputMethodService::connectionLost() {
    connection_.losses += 1;
    connection_.lostAt = ConnectionRecord::Clock::now();
    connection_.backAt.reset();
    // The daemon took the engine objects and the field with it: no field has
    // the focus until the new daemon says so, and no ghost is left to track.
    session_.focusOut();
    if (wanted_ && !reconnectSource_) {
        // At least 1 ms: an interval of -5 would turn into a huge unsigned number, and 0 would
        // fire without pause.
        const auto interval = static_cast<guint>(std::max<std::int64_t>(1, reconnectInterval.count()));
        reconnectSource_ = g_timeout_add(
            interval,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<InputMethodService*>(data);
                if (!self->reconnect()) return G_SOURCE_CONTINUE;
                self->reconnectSource_ = 0;
                return G_SOURCE_REMOVE;
            },
            this);
    }
    // Comes after the timer is set, so a listener that calls ensureRegistered() from here does not
    // replace the registration whose signal is still running.
    if (onConnectionChanged) onConnectionChanged();
}

bool InputMethodService::reconnect() {
    // Dropped here, not in the signal that reported the loss: the bus object
    // is still emitting it then.
    if (!connectRegistration()) return false;
    connection_.backAt = ConnectionRecord::Clock::now();
    MurvelLog::pipeline().notice("input method: registered again with the new ibus-daemon");
    if (onConnectionChanged) onConnectionChanged();
    return true;
}

void InputMethodService::stopReconnecting() {
    // Cleared as well as the timer, so a loss reported during teardown starts no new one.
    wanted_ = false;
    if (reconnectSource_) g_source_remove(reconnectSource_);
    reconnectSource_ = 0;
}

KeySource& InputMethodService::keys() {
    return *keys_;
}
FocusSource& InputMethodService::focus() {
    return *focus_;
}

std::shared_ptr<KeySource> InputMethodService::sharedKeys(const std::shared_ptr<InputMethodService>& self) {
    // Shares ownership with the service but points at its member, so whoever holds the source
    // keeps the whole service alive. `self` must be this same service.
    return std::shared_ptr<KeySource>(self, keys_.get());
}

std::shared_ptr<FocusSource> InputMethodService::sharedFocus(const std::shared_ptr<InputMethodService>& self) {
    return std::shared_ptr<FocusSource>(self, focus_.get());
}

std::optional<KeyEvent> InputMethodService::keyEvent(const KeyPress& press) {
    EventFlags flags{press.modifiers};
    // A key the table does not know takes its kind's default code.
    std::optional<std::int64_t> code;
    // A negative keyCode means the table had no entry. The optional then stays empty, while a
    // character is given the number as it is.
    if (press.keyCode >= 0) code = press.keyCode;
    switch (press.key.kind) {
        case KeyKind::character:
            return KeyEvent::character(press.key.text, flags, press.keyCode);
        case KeyKind::tab:
            return KeyEvent(KeyEvent::Kind::tab, flags, code);
        case KeyKind::escape:
            return KeyEvent(KeyEvent::Kind::escape, flags, code);
        case KeyKind::deletion:
            return KeyEvent(KeyEvent::Kind::deletion, flags, code);
        case KeyKind::navigation:
            return KeyEvent(KeyEvent::Kind::navigation, flags, code);
        case KeyKind::other:
            return KeyEvent(KeyEvent::Kind::other, flags, code);
        case KeyKind::modifierOnly:
            return std::nullopt;
    }
    return std::nullopt;
}

// True is a firm promise to pass the key, false only means it cannot be given here. With no
// shortcuts taken, a plain "a" (0x61, state 0) gives true and Ctrl+A (state 4) false, but the
// release of either gives true, as releases are tested first.
bool InputMethodService::passesWhatever(const std::vector<KeystrokeShortcut>& taken, std::uint32_t keysym,
                                        std::uint32_t evdevCode, std::uint32_t state) {
    // Releases: the engine knows which presses it handed on.
    if (state & ModifierState::release) return true;
    // Held with these, a key may start the composer's hex entry (Ctrl+Shift+U)
    // or be a shortcut of the application's own: rare while typing.
    constexpr std::uint32_t commandModifiers = ModifierState::control | ModifierState::mod1 | ModifierState::mod4 |
                                               ModifierState::super | ModifierState::hyper | ModifierState::meta;
    if (state & commandModifiers) return false;
    // A fresh sequence has no keys left to wait for, so this catches only the key that starts one.
    // Later keys of a sequence are not recognised here.
    if (ComposeSequence().take(keysym)) return false;  // a dead key or Compose
    KeyPress press;
    press.key = classifyKey(keysym, state, ibus_keyval_to_unicode(keysym));
    if (press.key.kind == KeyKind::modifierOnly) return true;
    if (press.key.kind == KeyKind::tab || press.key.kind == KeyKind::escape) return false;
    press.modifiers = KeyCodeTable::flagsFromX11State(state);
    if (auto code = KeyCodeTable::fromEvdev(evdevCode)) press.keyCode = *code;
    const auto event = keyEvent(press);
    if (!event) return true;
    for (const KeystrokeShortcut& shortcut : taken)
        if (event->matches(shortcut)) return false;
    return true;
}

void InputMethodService::Keys::setTakenKeys(std::vector<KeystrokeShortcut> taken) {
    // The list is held three times: here for deliver(), and as a copy in each predicate below. All
    // must change together, so a new list has to come through this method.
    taken_ = taken;
    service_.session().mayBeTaken = [taken](std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
        if (state & ModifierState::release) return false;
        KeyPress press;
        press.key = classifyKey(keysym, state, ibus_keyval_to_unicode(keysym));
        press.modifiers = KeyCodeTable::flagsFromX11State(state);
        if (auto code = KeyCodeTable::fromEvdev(evdevCode)) press.keyCode = *code;
        const auto event = keyEvent(press);
        return event && std::any_of(taken.begin(), taken.end(),
                                    [&](const KeystrokeShortcut& shortcut) { return event->matches(shortcut); });
    };
    // Moves the parameter away, so it has to stay after the copies above.
    EngineHandle::setPassesAtOnce([taken = std::move(taken)](std::uint32_t keysym, std::uint32_t evdevCode,
                                                              std::uint32_t state) {
        return passesWhatever(taken, keysym, evdevCode, state);
    });
}

bool InputMethodService::sendPasteShortcut() {
    const FieldState& field = session_.field();
    if (!field.hasField() || field.isSecure() || !engine_.attached()) return false;
    constexpr std::uint32_t keysymV = 0x76, evdevV = 47;
    // Control itself is never sent, only its state bit: the press carries 0x4 and the release
    // 0x40000004. The result says that both were handed to the engine, not that the field pasted
    // anything.
    engine_.forwardKey(keysymV, evdevV, ModifierState::control);
    engine_.forwardKey(keysymV, evdevV, ModifierState::control | ModifierState::release);
    return true;
}

bool InputMethodService::Keys::start() {
    // On failure running_ stays false and deliver() passes every key, until start() is called
    // again and succeeds.
    if (!service_.ensureRegistered()) return false;
    running_ = true;
    return true;
}

bool InputMethodService::Keys::deliver(const KeyPress& press) {
    if (!running_ || !handler_) return false;
    auto event = keyEvent(press);
    if (!event) return false;
    // A key the client has already: the pipeline notes it, and takes none it
    // would take now (its shortcuts changed since the key was answered).
    if (service_.session().notingPassedKey()) {
        for (const KeystrokeShortcut& shortcut : taken_)
            if (event->matches(shortcut)) return false;
        // The handler's answer is ignored, because the client has the key already and it can no
        // longer be taken.
        handler_(*event);
        return false;
    }
    return handler_(*event);
}

void InputMethodService::Focus::start() {
    service_.ensureRegistered();
    // Set even when registering failed, unlike the key source: focus changes are relayed as soon
    // as a later attempt succeeds.
    running_ = true;
}

}  // namespace murvel::InputMethod
