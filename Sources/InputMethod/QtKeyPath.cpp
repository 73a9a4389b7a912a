#include "InputMethod/QtKeyPath.hpp"

#include "InputMethod/ImeTrace.hpp"

namespace murvel::InputMethod {

void QtKeyPath::enterField() {
    EditingKeyPath::enterField();
    keysUnreported_ = 0;
    passedAt_.reset();
}

void QtKeyPath::keyReleased(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    if (forwarded_.erase(evdevCode) > 0) engine_.forwardKey(keysym, evdevCode, state);
}

bool QtKeyPath::answerKey(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state,
                          bool taken) {
    return taken || forwardsTypedCharacter(press, keysym, evdevCode, state) ||
           forwardsKey(press, keysym, evdevCode, state);
}

void QtKeyPath::countUnreported() {
    constexpr std::uint32_t mostUnreported = 64;
    if (host_.field().profile().unseenTypingIsSecret && keysUnreported_ < mostUnreported) ++keysUnreported_;
}

void QtKeyPath::keyPassed() {
    countUnreported();
    EditingKeyPath::keyPassed();
    passedAt_ = sentAt_;
}

bool QtKeyPath::forwardsTypedCharacter(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode,
                                       std::uint32_t state) {
    // Qt applies a forwarded key in the order it was sent, among the commits,
    // and a passed key waited until what was sent before it shows
    // (passWaitsForClient). Forwarded, not committed: the widget types it as
    // a key press, which its undo groups with the characters around it (each
    // commit is an undo step of its own). A key inside a compose sequence is
    // the composer's.
    if (compose_.take(keysym)) return false;
    if (press.key.kind != KeyKind::character || press.key.text.empty()) return false;
    imeTrace("forwarded the typed character");
    engine_.forwardKey(keysym, evdevCode, state);
    forwarded_.insert(evdevCode);
    noteEdit({0, press.key.text});
    return true;
}

bool QtKeyPath::forwardable(const ClassifiedKey& key, std::uint32_t keysym, std::uint32_t state) {
    // The plain editing keys: forwarded, a widget still matches them against
    // its shortcuts (Qt sends a synthesised key press as a shortcut first),
    // but a menu key or a Control shortcut is better the application's own.
    constexpr std::uint32_t returnKey = 0xff0d, keypadEnter = 0xff8d;
    constexpr std::uint32_t commandLike = ModifierState::control | ModifierState::mod1 | ModifierState::mod4 |
                                          ModifierState::super | ModifierState::hyper | ModifierState::meta;
    if (state & commandLike) return false;
    return key.kind == KeyKind::deletion || key.kind == KeyKind::navigation || key.kind == KeyKind::tab ||
           key.kind == KeyKind::escape || keysym == returnKey || keysym == keypadEnter;
}

bool QtKeyPath::forwardsKey(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    // A forwarded key is a signal, applied in order with the commits; passed,
    // Qt could apply it out of that order.
    if (compose_.active() || !forwardable(press.key, keysym, state)) return false;
    imeTrace("forwarded the key");
    engine_.forwardKey(keysym, evdevCode, state);
    forwarded_.insert(evdevCode);
    // Its effect is the client's, as a passed key's is.
    countUnreported();
    EditingKeyPath::keyPassed();
    return true;
}

bool QtKeyPath::mustWait(std::uint32_t keysym, std::uint32_t /*evdevCode*/, std::uint32_t state) {
    return passWaitsForClient(keysym, state);
}

bool QtKeyPath::passWaitsForClient(std::uint32_t keysym, std::uint32_t state) const {
    // Qt applies a passed key out of the order of its event queue, ahead of
    // commits and forwarded keys still there, or behind later ones. So a
    // key that passes waits until the client's text shows what was sent
    // before it, and every key behind a passed one until that one shows. A
    // client that shows nothing (a key that changed nothing; the daemon
    // sends no unchanged text) has applied it within clientShowsWithin.
    const FieldState& field = host_.field();
    if ((state & ModifierState::release) || !host_.pipelineListens() || !field.hasField() || field.isSecure())
        return false;
    const ClassifiedKey key = classifiedKey(keysym, state);
    if (key.kind == KeyKind::modifierOnly) return false;
    const auto now = host_.now();
    if (passedAt_ && now - *passedAt_ < clientShowsWithin) return true;
    // Where the text is not known (after the focus came back) what was sent
    // since is on its way all the same.
    const bool staysInOrder = (key.kind == KeyKind::character && !key.text.empty()) || forwardable(key, keysym, state);
    if (staysInOrder || (!edits_.inFlight() && !passedKeyUnseen_)) return false;
    return now - sentAt_ < clientShowsWithin;
}

ClientKeyPath::Report QtKeyPath::noteReport(const FieldText& now) {
    const EditTracker::Settled settled = settle(now);
    // A change of the client's own shows the keys it handled.
    if (settled == EditTracker::Settled::other) {
        passedKeyUnseen_ = false;
        passedAt_.reset();
    }
    const FieldState& field = host_.field();
    const bool textChanged = field.haveSurroundingText && field.surrounding.text != now.text;
    const bool expected = expectTextChange_ || keysUnreported_ > 0;
    // A report of our own edit shows none of the keys the client applied itself.
    if (keysUnreported_ > 0 && settled != EditTracker::Settled::ours) --keysUnreported_;
    const bool nowBypassed = textChanged && !expected && field.profile().unseenTypingIsSecret && !field.bypassed;
    expectTextChange_ = edits_.inFlight();
    if (!nowBypassed) return Report::carryOn;
    // Qt moved the focus without telling (into a password field or another
    // field): a field change to a secret field, whatever its text, which
    // is dropped with the text it had.
    edits_.forget();
    return Report::bypassed;
}

}  // namespace murvel::InputMethod
