#include "InputMethod/InputMethodService.hpp"

#include "InputMethod/ImeTrace.hpp"

#include "MurvelBase/MurvelLog.hpp"

#include <glib.h>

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
    session_.onFocusChanged = [this] { focus_->focusChanged(); };
    session_.onCaretMoved = [this] { focus_->caretMoved(); };
}

InputMethodService::~InputMethodService() {
    stopReconnecting();
    session_.onKey = nullptr;
    session_.onFocusChanged = nullptr;
    session_.onCaretMoved = nullptr;
    engine_.hidePreedit();
    registration_.reset();
}

bool InputMethodService::connectRegistration() {
    registration_.reset();
    error_.clear();
    registration_ = Registration::connect(session_, engine_, options_, error_);
    if (!registration_) return false;
    registration_->onEngineSet = [this](bool ok) {
        if (onEngineSet) onEngineSet(ok);
    };
    registration_->onDisconnected = [this] { connectionLost(); };
    return true;
}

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
    return std::shared_ptr<KeySource>(self, keys_.get());
}

std::shared_ptr<FocusSource> InputMethodService::sharedFocus(const std::shared_ptr<InputMethodService>& self) {
    return std::shared_ptr<FocusSource>(self, focus_.get());
}

std::optional<KeyEvent> InputMethodService::keyEvent(const KeyPress& press) {
    EventFlags flags{press.modifiers};
    // A key the table does not know takes its kind's default code.
    std::optional<std::int64_t> code;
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

bool InputMethodService::sendPasteShortcut() {
    const FieldState& field = session_.field();
    if (!field.hasField() || field.isSecure() || !engine_.attached()) return false;
    constexpr std::uint32_t keysymV = 0x76, evdevV = 47;
    engine_.forwardKey(keysymV, evdevV, ModifierState::control);
    engine_.forwardKey(keysymV, evdevV, ModifierState::control | ModifierState::release);
    return true;
}

bool InputMethodService::Keys::start() {
    if (!service_.ensureRegistered()) return false;
    running_ = true;
    return true;
}

bool InputMethodService::Keys::deliver(const KeyPress& press) {
    if (!running_ || !handler_) return false;
    auto event = keyEvent(press);
    return event && handler_(*event);
}

void InputMethodService::Focus::start() {
    service_.ensureRegistered();
    running_ = true;
}

}  // namespace murvel::InputMethod
