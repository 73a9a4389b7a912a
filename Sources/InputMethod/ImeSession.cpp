#include "InputMethod/ImeSession.hpp"

#include "MurvelCore/KeyCodeTable.hpp"

#include <utility>

namespace murvel::InputMethod {

bool ImeSession::processKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    if (state & ModifierState::release) {
        if (keysym == tabKeysym) imeTrace("tab released");
        for (ClientKeyPath* path : paths()) path->keyReleased(keysym, evdevCode, state);
        return swallowed_.erase(evdevCode) > 0;
    }
    imeTraceKey(keysym, evdevCode, state);
    if (field_.hasField()) {
        // A modifier alone changes no text (and a Tab the view takes after it is still the view's).
        if (classifyKey(keysym, state, 0).kind != KeyKind::modifierOnly) path_->keyArrived();
        field_.bypassed = false;
    }
    if (field_.hasField() && field_.isSecure()) {
        const bool swallow = path_->secretKey(keysym, evdevCode, state);
        if (swallow) swallowed_.insert(evdevCode);
        return swallow;
    }
    if (!field_.hasField() || !onKey) return false;
    KeyPress press{classifiedKey(keysym, state)};
    if (press.key.kind == KeyKind::modifierOnly) return false;
    press.modifiers = KeyCodeTable::flagsFromX11State(state);
    if (auto code = KeyCodeTable::fromEvdev(evdevCode)) press.keyCode = *code;
    path_->prepareKey(press, keysym, state);
    bool swallow = false;
    if (field_.mayBeSecret()) {
        // Until the field's text says it holds no secret, its keys are kept
        // apart from the pipeline; they reach the text as any other key.
        keptApart_.keep(press);
    } else {
        const auto started = std::chrono::steady_clock::now();
        swallow = answer(press, ghostPreedit_);
        imeTraceAnswered(started);
    }
    // Characters typed before it reach the client first (an accept of the
    // pipeline's has sent them with its text).
    if (press.key.kind != KeyKind::character) shell_.flush();
    swallow = path_->answerKey(press, keysym, evdevCode, state, swallow);
    if (swallow)
        swallowed_.insert(evdevCode);
    else
        path_->keyPassed();
    return swallow;
}

bool ImeSession::answer(const KeyPress& press, bool ghostAtKey) {
    handlingKey_ = true;
    ghostAtKey_ = ghostAtKey;
    const bool taken = onKey(press);
    handlingKey_ = false;
    return taken;
}

void ImeSession::settleKeptApart() {
    if (field_.isSecure()) path_->forgetEdits();  // the characters committed meanwhile
    for (const KeyPress& key : keptApart_.settle(field_)) answer(key, ghostPreedit_);
}

void ImeSession::passedKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    notingPassedKey_ = true;
    const bool swallowed = processKey(keysym, evdevCode, state);
    notingPassedKey_ = false;
    // The client has the key: a release of it is no release of a key we took.
    if (swallowed) swallowed_.erase(evdevCode);
}

void ImeSession::commit(std::string_view text) {
    // Held characters typed before it go in the same commit: GNOME Shell's
    // client keeps only the last of commits sent together.
    std::string whole = shell_.takeBatch();
    if (!whole.empty()) imeTrace("committed %zu held characters with the text", whole.size());
    whole += text;
    noteCommit(whole);
    engine_.commit(whole);
}

void ImeSession::noteCommit(std::string_view text) {
    shell_.flush();  // typed before the text inserted now
    path_->noteCommit(text);
    noteGhostPreedit(false);  // the commit took the preedit down
}

void ImeSession::enterField(std::string_view clientName, std::string_view contextPath) {
    ghostPreedit_ = false;  // the client drops a preedit on focus changes
    keptApart_.clear();
    ++focusGeneration_;
    field_ = FieldState{};
    // The daemon sends a field's purpose only where it differs from the last
    // one it sent this engine object, right after the focus: until another
    // comes, the field's purpose is that one (a password field the focus
    // left and came back to stays one).
    field_.purpose = sentPurpose_;
    field_.hints = sentHints_;
    // A focus that names no client (a daemon started anew can focus an engine
    // before it knows the engine wants names) is the field last named: the
    // user's field across a daemon restart.
    if (clientName.empty()) clientName = lastClientName_;
    else lastClientName_ = std::string(clientName);
    field_.clientName = std::string(clientName);
    field_.kind = clientKind(clientName);
    focused_.focus(focusGeneration_, clientName);
    // Likewise its text: where each field has an input context of its own,
    // one that comes back with no other text sent meanwhile still holds the
    // text it sent last, or it sends one that differs.
    const bool sameContext = !contextPath.empty() && contextPath == textContext_;
    focusContext_ = std::string(contextPath);
    if (field_.profile().contextPerField && sameContext && lastText_) {
        imeTrace("the field's text is the one it sent last");
        field_.surrounding = *lastText_;
        field_.haveSurroundingText = true;
    }
    switch (field_.profile().keys) {
        case KeyPath::passed:
            path_ = &passed_;
            break;
        case KeyPath::engineCommits:
            path_ = &gtkFour_;
            break;
        case KeyPath::batchedCommits:
            path_ = &shellPath_;
            break;
        case KeyPath::commitsInOrder:
            path_ = &qt_;
            break;
    }
    for (ClientKeyPath* path : paths()) path->enterField();
}

void ImeSession::leaveField() {
    const bool had = field_.hasField();
    ++focusGeneration_;
    keptApart_.clear();
    engine_.hidePreedit();
    ghostPreedit_ = false;
    field_ = FieldState{};
    focused_.leave(focusGeneration_);
    path_->leaveField();
    path_ = &passed_;
    if (had && onFocusChanged) onFocusChanged();
}

void ImeSession::focusInContext(std::string_view clientName, std::string_view contextPath) {
    imeTrace("focus-in %.*s", int(clientName.size()), clientName.data());
    enterField(clientName, contextPath);
    if (onFocusChanged) onFocusChanged();
}

void ImeSession::reset() {
    imeTrace("reset");
    // A click or a widget-side edit: the text and caret may have changed, and
    // GTK's IBus modules re-send them only when asked; GNOME Shell sends them
    // on every change by itself, and there the empty preedit of the request
    // would make the shell take the focus from its client and give it back
    // (keys typed meanwhile go past the engine). Until they come the caret is
    // unknown. A ghost preedit stays standing at a clicked caret (CLEAR mode
    // drops it only on focus changes), where it continues nothing: it goes
    // now, and comes back if the fresh text says the caret stayed.
    field_.surroundingStale = field_.haveSurroundingText;
    path_->reset();
    if (ghostPreedit_) {
        engine_.hidePreedit();
        ghostPreedit_ = false;
    }
    if (!field_.profile().sendsTextUnasked) engine_.requestSurroundingText();
    if (onCaretMoved) onCaretMoved();
}

void ImeSession::contentType(std::uint32_t purpose, std::uint32_t hints) {
    imeTrace("content-type %u %#x", purpose, hints);
    sentPurpose_ = purpose;
    sentHints_ = hints;
    field_.purpose = purpose;
    field_.hints = hints;
    settleKeptApart();
}

void ImeSession::surroundingText(std::string_view text, std::uint32_t cursor, std::uint32_t anchor) {
    if (field_.bypassed || isSecurePurpose(field_.purpose)) {
        // A secret field's text (Qt's password fields send theirs in the
        // clear): dropped unread, not even its length kept.
        imeTrace("surrounding text of a secret field dropped");
        lastText_.reset();
        textContext_.clear();
        settleKeptApart();
        path_->secretReport();
        return;
    }
    imeTrace("surrounding %zu bytes cursor %u anchor %u", text.size(), cursor, anchor);
    FieldText now{std::string(text), cursor, anchor};
    lastText_ = now;
    textContext_ = focusContext_;
    const ClientKeyPath::Report report = path_->noteReport(now);
    if (report == ClientKeyPath::Report::tabTaken) return;
    // After a reset the pipeline waits for this text, changed or not.
    const bool wasStale = field_.surroundingStale;
    field_.surroundingStale = false;
    if (report == ClientKeyPath::Report::bypassed) {
        keptApart_.clear();
        lastText_.reset();
        field_.bypass();
        if (onFocusChanged) onFocusChanged();
        return;
    }
    const bool changed = !field_.haveSurroundingText || field_.surrounding != now;
    field_.surrounding = std::move(now);
    field_.haveSurroundingText = true;
    settleKeptApart();
    // A client not asked for its text (a browser's, read from the tree) sends
    // it with each key, ahead of the key: it moves no caret the tree and the
    // caret reports do not.
    if ((changed || wasStale) && onCaretMoved && wantsSurroundingText()) onCaretMoved();
}

void ImeSession::cursorLocation(const Rect& rect) {
    imeTrace("cursor %g %g %g %g", rect.x, rect.y, rect.width, rect.height);
    bool changed = !field_.cursorLocation || *field_.cursorLocation != rect;
    field_.cursorLocation = rect;
    if (changed) path_->caretMoved();
    if (changed && onCaretMoved) onCaretMoved();
}

}  // namespace murvel::InputMethod
