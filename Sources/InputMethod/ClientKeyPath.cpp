#include "InputMethod/ClientKeyPath.hpp"

#include "InputMethod/ImeTrace.hpp"

#include <ibus.h>

#include <utility>

namespace murvel::InputMethod {

bool FieldState::isSecure() const {
    return bypassed || isSecurePurpose(purpose) || (haveSurroundingText && isMaskedText(surrounding.text));
}

void KeptApartKeys::keep(const KeyPress& press) {
    // Only what a typed key changes in the pipeline: its text and a
    // prediction. A shortcut has no ghost to act on in a field this new.
    constexpr std::size_t mostKept = 16;
    const bool typed = press.key.kind == KeyKind::character && !press.key.text.empty();
    if ((typed || press.key.kind == KeyKind::deletion) && keys_.size() < mostKept) keys_.push_back(press);
}

std::vector<KeyPress> KeptApartKeys::settle(const FieldState& field) {
    if (field.isSecure()) {
        if (!keys_.empty()) imeTrace("keys kept apart dropped: a secret field");
        keys_.clear();
        return {};
    }
    if (keys_.empty() || field.mayBeSecret()) return {};
    std::vector<KeyPress> keys = std::exchange(keys_, {});
    imeTrace("%zu keys kept apart go to the pipeline", keys.size());
    // Typed a moment ago and already in the text: no shortcut matches
    // them now (a key code of none), they only note what was typed.
    for (KeyPress& key : keys) key.keyCode = -1;
    return keys;
}

ClassifiedKey classifiedKey(std::uint32_t keysym, std::uint32_t state) {
    return classifyKey(keysym, state, ibus_keyval_to_unicode(keysym));
}

void EditingKeyPath::enterField() {
    expectTextChange_ = false;
    passedKeyUnseen_ = false;
    secretTypedBeforeCaret_ = 0;
    edits_.forget();
    edits_.noteClientKey();
    compose_.clear();
}

void EditingKeyPath::leaveField() {
    secretTypedBeforeCaret_ = 0;
    edits_.forget();
}

bool EditingKeyPath::secretKey(std::uint32_t keysym, std::uint32_t /*evdevCode*/, std::uint32_t state) {
    // Nothing of a secret field (or one not known yet not to be) reaches the
    // pipeline, and nothing of it is kept. Where a passed key can land
    // changed, its typed characters are committed all the same, as they
    // come: GTK 4 would put a passed one out of order (see engineEdits),
    // GNOME Shell's client would read it with the Shift held as it lands
    // (ShellKeyPath), and a password typed out of order or with a capital
    // gone small is a wrong password.
    const ClassifiedKey key = classifiedKey(keysym, state);
    if (compose_.take(keysym)) {
        secretTypedBeforeCaret_ = 0;
        return false;
    }
    if (keysym == backSpaceKeysym && key.kind == KeyKind::deletion && (state & textModifiers) == 0) {
        // A passed one could land behind the next committed character
        // and delete that instead. Only what we typed is surely there
        // to delete, one character each, with no selection in the way.
        if (secretTypedBeforeCaret_ == 0) {
            imeTrace("BackSpace passed in a secret field: what it deletes is unknown");
            return false;
        }
        --secretTypedBeforeCaret_;
        imeTrace("deleted a character of a secret field");
        engine_.deleteSurroundingText(-1, 1);
        return true;
    }
    if (key.kind != KeyKind::character || key.text.empty()) {
        // The client's own key (an arrow, a selection): the caret may be elsewhere.
        if (key.kind != KeyKind::modifierOnly) secretTypedBeforeCaret_ = 0;
        return false;
    }
    imeTrace("committed a character of a secret field");
    engine_.commit(key.text);
    if (secretTypedBeforeCaret_ < mostSecretCounted) ++secretTypedBeforeCaret_;
    return true;
}

void EditingKeyPath::keyPassed() {
    // The client handles it itself: it may select (Ctrl+A, Shift+arrows),
    // and until its text shows what the key did, blanks that appear are
    // no Tab taken from us.
    edits_.noteClientKey();
    passedKeyUnseen_ = true;
    sentAt_ = host_.now();
}

void EditingKeyPath::noteCommit(std::string_view text) {
    expectTextChange_ = true;
    if (!text.empty()) noteEdit({0, std::string(text)});
}

void EditingKeyPath::reset() {
    // Edits of ours still on their way land wherever the client's caret is now.
    if (edits_.inFlight()) imeTrace("reset with %zu edits in flight", edits_.count());
    edits_.noteReset();
    passedKeyUnseen_ = false;
    secretTypedBeforeCaret_ = 0;
}

EditTracker::Settled EditingKeyPath::settle(const FieldText& now) {
    const FieldState& field = host_.field();
    const bool baseKnown = field.haveSurroundingText && !field.surroundingStale;
    return edits_.settle(baseKnown ? &field.surrounding : nullptr, now);
}

void EditingKeyPath::noteEdit(EditTracker::Edit edit) {
    if (!host_.field().hasField()) return;
    edits_.note(std::move(edit));
    sentAt_ = host_.now();
}

}  // namespace murvel::InputMethod
