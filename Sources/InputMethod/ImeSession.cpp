#include "InputMethod/ImeSession.hpp"

#include "InputMethod/ImeTrace.hpp"
#include "MurvelCore/KeyCodeTable.hpp"

#include <ibus.h>

namespace murvel::InputMethod {

bool FieldState::isSecure() const {
    return bypassed || isSecurePurpose(purpose) || (haveSurroundingText && isMaskedText(surroundingText));
}

bool ImeSession::processKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    if (state & ModifierState::release) {
        return swallowed_.erase(evdevCode) > 0;
    }
    if (imeTracing()) {
        // A character's keysym or key code would spell out the typed text.
        const std::uint32_t scalar = ibus_keyval_to_unicode(keysym);
        if (scalar >= 0x20 && scalar != 0x7f)
            imeTrace("key (a character) state %#x", state);
        else
            imeTrace("key %#x code %u state %#x", keysym, evdevCode, state);
    }
    if (field_.hasField()) {
        expectTextChange_ = true;
        field_.bypassed = false;
    }
    if (!field_.hasField() || field_.isSecure() || !onKey) return false;
    KeyPress press;
    press.key = classifyKey(keysym, state, ibus_keyval_to_unicode(keysym));
    if (press.key.kind == KeyKind::modifierOnly) return false;
    press.modifiers = KeyCodeTable::flagsFromX11State(state);
    if (auto code = KeyCodeTable::fromEvdev(evdevCode)) press.keyCode = *code;
    bool swallow = onKey(press);
    if (swallow) swallowed_.insert(evdevCode);
    return swallow;
}

void ImeSession::enterField(std::string_view clientName) {
    expectTextChange_ = false;
    ++focusGeneration_;
    field_ = FieldState{};
    field_.clientName = std::string(clientName);
    field_.kind = clientKind(clientName);
}

void ImeSession::leaveField() {
    ++focusGeneration_;
    engine_.hidePreedit();
    field_ = FieldState{};
}

void ImeSession::focusIn(std::string_view clientName) {
    imeTrace("focus-in %.*s", int(clientName.size()), clientName.data());
    enterField(clientName);
    if (onFocusChanged) onFocusChanged();
}

void ImeSession::focusOut() {
    imeTrace("focus-out");
    bool had = field_.hasField();
    leaveField();
    if (had && onFocusChanged) onFocusChanged();
}

void ImeSession::reset() {
    // A click or a widget-side edit: the text and caret may have changed, and
    // GTK re-sends them only when asked.
    engine_.requestSurroundingText();
    if (onCaretMoved) onCaretMoved();
}

void ImeSession::contentType(std::uint32_t purpose, std::uint32_t hints) {
    imeTrace("content-type %u %#x", purpose, hints);
    field_.purpose = purpose;
    field_.hints = hints;
}

void ImeSession::surroundingText(std::string_view text, std::uint32_t cursor, std::uint32_t anchor) {
    imeTrace("surrounding %zu bytes cursor %u anchor %u", text.size(), cursor, anchor);
    bool textChanged = field_.haveSurroundingText && field_.surroundingText != text;
    bool nowBypassed = textChanged && !expectTextChange_ && field_.kind == ClientKind::qt && !field_.bypassed;
    expectTextChange_ = false;
    if (nowBypassed) {
        // Qt moved the focus without telling (into a password field or another
        // field): a field change to a secret field, whatever its text.
        field_.bypassed = true;
        field_.surroundingText = std::string(text);
        field_.cursor = cursor;
        field_.anchor = anchor;
        if (onFocusChanged) onFocusChanged();
        return;
    }
    bool changed = !field_.haveSurroundingText || field_.surroundingText != text || field_.cursor != cursor ||
                   field_.anchor != anchor;
    field_.surroundingText = std::string(text);
    field_.cursor = cursor;
    field_.anchor = anchor;
    field_.haveSurroundingText = true;
    if (changed && onCaretMoved) onCaretMoved();
}

void ImeSession::cursorLocation(const Rect& rect) {
    imeTrace("cursor %g %g %g %g", rect.x, rect.y, rect.width, rect.height);
    bool changed = !field_.cursorLocation || *field_.cursorLocation != rect;
    field_.cursorLocation = rect;
    if (changed && onCaretMoved) onCaretMoved();
}

void ImeSession::disabled() {
    bool had = field_.hasField();
    leaveField();
    swallowed_.clear();
    if (had && onFocusChanged) onFocusChanged();
}

std::optional<Rect> ImeSession::cursorCaret() const {
    if (!field_.cursorLocation) return std::nullopt;
    return caretFromCursorLocation(field_.kind, *field_.cursorLocation, screen);
}

}  // namespace murvel::InputMethod
