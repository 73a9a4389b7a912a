#include "InputMethod/ImeSession.hpp"

#include "InputMethod/ImeTrace.hpp"
#include "MurvelCore/KeyCodeTable.hpp"

#include <ibus.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace murvel::InputMethod {

namespace {

constexpr std::uint32_t tabKey = 0xff09;
// The modifiers that make a key something other than its plain self (Caps
// Lock and Num Lock do not).
constexpr std::uint32_t textModifiers = ModifierState::shift | ModifierState::control | ModifierState::mod1 |
                                        ModifierState::mod4 | ModifierState::mod5 | ModifierState::super |
                                        ModifierState::hyper | ModifierState::meta;

}  // namespace

ImeSession::~ImeSession() {
    if (tabWatchSource_) g_source_remove(tabWatchSource_);
}

bool FieldState::isSecure() const {
    return bypassed || isSecurePurpose(purpose) || (haveSurroundingText && isMaskedText(surrounding.text));
}

bool ImeSession::processKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    if (state & ModifierState::release) {
        if (keysym == tabKey) imeTrace("tab released");
        shell_.keyReleased(evdevCode);
        if (forwarded_.erase(evdevCode) > 0) engine_.forwardKey(keysym, evdevCode, state);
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
        // A modifier alone changes no text (and a Tab the view takes after it is still the view's).
        if (classifyKey(keysym, state, 0).kind != KeyKind::modifierOnly) expectTextChange_ = true;
        field_.bypassed = false;
    }
    if (field_.hasField() && field_.isSecure()) {
        const bool swallow = commitsSecretCharacter(keysym, evdevCode, state);
        if (swallow) swallowed_.insert(evdevCode);
        return swallow;
    }
    if (!field_.hasField() || !onKey) return false;
    KeyPress press;
    press.key = classifyKey(keysym, state, ibus_keyval_to_unicode(keysym));
    if (press.key.kind == KeyKind::modifierOnly) return false;
    const bool waited = lineBreakWaitSince_ && isLineBreakOrTab(keysym, state);
    if (waited) {
        // The one that waited: answered now, known or not.
        if (!fieldLines()) imeTrace("the field's lines still unknown: the key passes");
        lineBreakWaitSince_.reset();
    }
    press.modifiers = KeyCodeTable::flagsFromX11State(state);
    if (auto code = KeyCodeTable::fromEvdev(evdevCode)) press.keyCode = *code;
    // Pressed with no ghost to take, it is no shortcut for one that came while it waited.
    if (waited && keysym == tabKey) {
        press.key.kind = KeyKind::other;
        press.keyCode = -1;
    }
    bool swallow = false;
    if (field_.mayBeSecret()) {
        // Until the field's text says it holds no secret, its keys are kept
        // apart from the pipeline; they reach the text as any other key.
        keepApart(press);
    } else {
        handlingKey_ = true;
        ghostAtKey_ = ghostPreedit_;
        const auto started = std::chrono::steady_clock::now();
        swallow = onKey(press);
        handlingKey_ = false;
        if (imeTracing()) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
            imeTrace("key answered in %lld us", static_cast<long long>(us.count()));
        }
    }
    // Characters typed before it reach the client first (an accept of the
    // pipeline's has sent them with its text).
    if (press.key.kind != KeyKind::character) shell_.flush();
    switch (field_.profile().keys) {
        case KeyPath::passed:
            break;
        case KeyPath::engineCommits:
            if (!swallow) {
                swallow = engineEdits(press, keysym, state);
            } else {
                if (typedBeforeMask_) typedBeforeMask_ = 0;  // the pipeline's edit
            }
            break;
        case KeyPath::batchedCommits:
            if (!swallow) swallow = shell_.commitsKey(press.key, keysym, evdevCode, keyChangesNothing(press.key, keysym, state));
            shell_.keyAnswered();
            break;
        case KeyPath::commitsInOrder:
            if (!swallow)
                swallow = forwardsTypedCharacter(press, keysym, evdevCode, state) ||
                          forwardsKey(press, keysym, evdevCode, state);
            break;
    }
    if (swallow) {
        swallowed_.insert(evdevCode);
    } else {
        constexpr std::uint32_t mostUnreported = 64;
        if (field_.profile().unseenTypingIsSecret && keysUnreported_ < mostUnreported) ++keysUnreported_;
        // The client handles it itself: it may select (Ctrl+A, Shift+arrows),
        // and until its text shows what the key did, blanks that appear are
        // no Tab taken from us.
        edits_.noteClientKey();
        passedKeyUnseen_ = true;
        sentAt_ = clock();
        if (field_.profile().keys == KeyPath::commitsInOrder) passedAt_ = sentAt_;
    }
    return swallow;
}

bool ImeSession::commitsSecretCharacter(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    // Nothing of a secret field (or one not known yet not to be) reaches the
    // pipeline, and nothing of it is kept. Where a passed key can land
    // changed, its typed characters are committed all the same, as they
    // come: GTK 4 would put a passed one out of order (see engineEdits),
    // GNOME Shell's client would read it with the Shift held as it lands
    // (ShellKeyPath), and a password typed out of order or with a capital
    // gone small is a wrong password.
    const ClassifiedKey key = classifyKey(keysym, state, ibus_keyval_to_unicode(keysym));
    switch (field_.profile().keys) {
        case KeyPath::passed:
            return false;
        case KeyPath::engineCommits:
        case KeyPath::commitsInOrder: {
            constexpr std::uint32_t backSpace = 0xff08, mostCounted = 1024;
            // A hidden entry that shows its mask only after the first keys:
            // the characters committed before are ours to delete as well.
            if (typedBeforeMask_) {
                if (secretTypedBeforeCaret_ == 0) secretTypedBeforeCaret_ = std::min(*typedBeforeMask_, mostCounted);
                typedBeforeMask_.reset();
            }
            if (compose_.take(keysym)) {
                secretTypedBeforeCaret_ = 0;
                return false;
            }
            if (keysym == backSpace && key.kind == KeyKind::deletion && (state & textModifiers) == 0) {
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
            if (secretTypedBeforeCaret_ < mostCounted) ++secretTypedBeforeCaret_;
            return true;
        }
        case KeyPath::batchedCommits: {
            if (key.kind == KeyKind::modifierOnly) return false;
            shell_.keepNoText(true);
            if (key.kind != KeyKind::character) shell_.flush();
            const bool committed = shell_.commitsKey(key, keysym, evdevCode, keyChangesNothing(key, keysym, state));
            shell_.keyAnswered();
            return committed;
        }
    }
    return false;
}

void ImeSession::keepApart(const KeyPress& press) {
    // Only what a typed key changes in the pipeline: its text and a
    // prediction. A shortcut has no ghost to act on in a field this new.
    constexpr std::size_t mostKept = 16;
    const bool typed = press.key.kind == KeyKind::character && !press.key.text.empty();
    if ((typed || press.key.kind == KeyKind::deletion) && keptApart_.size() < mostKept) keptApart_.push_back(press);
}

void ImeSession::settleKeptApart() {
    if (field_.isSecure()) {
        if (!keptApart_.empty()) imeTrace("keys kept apart dropped: a secret field");
        keptApart_.clear();
        edits_.forget();  // the characters committed meanwhile
        return;
    }
    if (keptApart_.empty() || field_.mayBeSecret()) return;
    std::vector<KeyPress> keys = std::move(keptApart_);
    keptApart_.clear();
    imeTrace("%zu keys kept apart go to the pipeline", keys.size());
    for (KeyPress& key : keys) {
        // Typed a moment ago and already in the text: no shortcut matches
        // them now (a key code of none), they only note what was typed.
        key.keyCode = -1;
        handlingKey_ = true;
        ghostAtKey_ = ghostPreedit_;
        onKey(key);
        handlingKey_ = false;
    }
}

bool ImeSession::engineEdits(const KeyPress& press, std::uint32_t keysym, std::uint32_t state) {
    // GTK 4 (ibus 1.5.27, unless IBUS_ENABLE_SYNC_MODE=1) waits for each
    // key's answer in a nested main loop that already handles the next key:
    // whenever an answer is later than the key after it (an engine busy for
    // a moment, or the application itself, with keys queued meanwhile), a
    // passed key reaches the text after the keys that came later. A commit
    // is a signal that the client applies as it arrives, in the order the
    // keys came, so typed characters are committed here and swallowed.
    // A key inside a compose sequence is the toolkit's, BackSpace too.
    const bool composing = compose_.active();
    // What was committed since the focus, or since the last key of unknown
    // effect, is right before the caret.
    const std::optional<std::uint32_t> typed = typedBeforeMask_;
    if (typedBeforeMask_) typedBeforeMask_ = 0;
    if (compose_.take(keysym)) return false;
    if (press.key.kind == KeyKind::character && !press.key.text.empty()) {
        imeTrace("committed the typed character");
        engine_.commit(press.key.text);
        noteEdit({0, press.key.text});
        if (typed) typedBeforeMask_ = *typed + 1;
        return true;
    }
    if (!composing && typesLineBreakOrTab(keysym, state)) {
        const std::string text = keysym == tabKey ? "\t" : "\n";
        imeTrace("committed the %s", keysym == tabKey ? "tab" : "line break");
        engine_.commit(text);
        noteEdit({0, text});
        return true;
    }
    constexpr std::uint32_t backSpace = 0xff08;
    if (!composing && !field_.haveSurroundingText && typed && *typed > 0 && keysym == backSpace &&
        press.key.kind == KeyKind::deletion && (state & textModifiers) == 0) {
        // No text yet (a field whose purpose and text come late, a password
        // one perhaps): what is before the caret is what we committed. Passed,
        // it would land behind the characters typed after it.
        imeTrace("BackSpace on a character committed since the focus");
        engine_.deleteSurroundingText(-1, 1);
        noteEdit({1, {}});
        typedBeforeMask_ = *typed - 1;
        return true;
    }
    if (!composing && deletesByEngine(press, keysym, state)) {
        imeTrace("deleted the character before the caret");
        engine_.deleteSurroundingText(-1, 1);
        noteEdit({1, {}});
        if (typed && *typed > 0) typedBeforeMask_ = *typed - 1;
        return true;
    }
    return false;
}

bool ImeSession::forwardsTypedCharacter(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode,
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

bool ImeSession::forwardable(const ClassifiedKey& key, std::uint32_t keysym, std::uint32_t state) {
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

bool ImeSession::forwardsKey(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode,
                             std::uint32_t state) {
    // A forwarded key is a signal, applied in order with the commits; passed,
    // Qt could apply it out of that order.
    if (compose_.active() || !forwardable(press.key, keysym, state)) return false;
    imeTrace("forwarded the key");
    engine_.forwardKey(keysym, evdevCode, state);
    forwarded_.insert(evdevCode);
    // Its effect is the client's, as a passed key's is.
    constexpr std::uint32_t mostUnreported = 64;
    if (field_.profile().unseenTypingIsSecret && keysUnreported_ < mostUnreported) ++keysUnreported_;
    edits_.noteClientKey();
    passedKeyUnseen_ = true;
    sentAt_ = clock();
    return true;
}

bool ImeSession::passWaitsForClient(std::uint32_t keysym, std::uint32_t state) const {
    // Qt applies a passed key out of the order of its event queue, ahead of
    // commits and forwarded keys still there, or behind later ones. So a
    // key that passes waits until the client's text shows what was sent
    // before it, and every key behind a passed one until that one shows. A
    // client that shows nothing (a key that changed nothing; the daemon
    // sends no unchanged text) has applied it within clientShowsWithin.
    if (field_.profile().keys != KeyPath::commitsInOrder || (state & ModifierState::release) || !onKey ||
        !field_.hasField() || field_.isSecure())
        return false;
    const ClassifiedKey key = classifyKey(keysym, state, ibus_keyval_to_unicode(keysym));
    if (key.kind == KeyKind::modifierOnly) return false;
    const auto now = clock();
    if (passedAt_ && now - *passedAt_ < clientShowsWithin) return true;
    // Where the text is not known (after the focus came back) what was sent
    // since is on its way all the same.
    const bool staysInOrder = (key.kind == KeyKind::character && !key.text.empty()) || forwardable(key, keysym, state);
    if (staysInOrder || (!edits_.inFlight() && !passedKeyUnseen_)) return false;
    return now - sentAt_ < clientShowsWithin;
}

std::optional<bool> ImeSession::fieldLines() const {
    if (!fieldIsMultiLine) return std::nullopt;
    const std::optional<bool> told = fieldIsMultiLine();
    // A field of its own context is the same widget whenever that context
    // comes back: what the tree said of it holds while the tree, busy after
    // the focus move, has not said it again.
    if (!field_.profile().contextPerField || focusContext_.empty()) return told;
    if (told) {
        constexpr std::size_t mostRemembered = 64;
        if (linesByContext_.size() >= mostRemembered && !linesByContext_.contains(focusContext_))
            linesByContext_.clear();
        linesByContext_[focusContext_] = *told;
        return told;
    }
    const auto found = linesByContext_.find(focusContext_);
    if (found == linesByContext_.end()) return std::nullopt;
    return found->second;
}

bool ImeSession::keyChangesNothing(const ClassifiedKey& key, std::uint32_t keysym, std::uint32_t state) const {
    constexpr std::uint32_t commandLike = ModifierState::mod1 | ModifierState::mod4 | ModifierState::super |
                                          ModifierState::hyper | ModifierState::meta;
    if (state & (commandLike | ModifierState::control)) return false;
    if (key.kind == KeyKind::escape) return true;
    // Only where the text is all of the field's, as it stands (a text view
    // sends one paragraph: BackSpace at its start joins the one before).
    if (!shell_.quiet() || !field_.haveSurroundingText || field_.surroundingStale || field_.surrounding.hasSelection() ||
        fieldLines().value_or(true))
        return false;
    const std::uint32_t caret = field_.surrounding.cursor;
    switch (keysym) {
        case 0xff08:  // BackSpace
        case 0xff51:  // Left
        case 0xff52:  // Up
        case 0xff50:  // Home
        case 0xff55:  // Page Up
            return caret == 0;
        case 0xffff:  // Delete
        case 0xff53:  // Right
        case 0xff54:  // Down
        case 0xff57:  // End
        case 0xff56:  // Page Down
            return caret == scalarCount(field_.surrounding.text);
        default:
            return false;
    }
}

bool ImeSession::isLineBreakOrTab(std::uint32_t keysym, std::uint32_t state) {
    constexpr std::uint32_t returnKey = 0xff0d, keypadEnter = 0xff8d;
    if (keysym != returnKey && keysym != keypadEnter && keysym != tabKey) return false;
    return (state & textModifiers) == 0;
}

bool ImeSession::typesLineBreakOrTab(std::uint32_t keysym, std::uint32_t state) const {
    // Return and Tab passed to GTK 4 land as late as a passed character
    // would; in a text view all they do is type a line break or a tab (an
    // entry's Return activates, its Tab moves the focus: those pass).
    return isLineBreakOrTab(keysym, state) && fieldLines().value_or(false);
}


bool ImeSession::deletesByEngine(const KeyPress& press, std::uint32_t keysym, std::uint32_t state) const {
    // BackSpace passed to GTK 4 lands as late as a passed character would,
    // after characters typed behind it. The engine deletes itself only where
    // the client's own BackSpace would take just one plain character,
    // reckoned on the text as it stands once our edits in flight are applied.
    constexpr std::uint32_t backSpace = 0xff08;
    if (keysym != backSpace || press.key.kind != KeyKind::deletion || (state & textModifiers) != 0) return false;
    if (!field_.haveSurroundingText || field_.surroundingStale) {
        imeTrace("BackSpace passed: the text is %s", field_.haveSurroundingText ? "stale" : "unknown");
        return false;
    }
    if (const char* why = edits_.whyBackSpaceIsUnsure(field_.surrounding)) {
        imeTrace("BackSpace passed: %s", why);
        return false;
    }
    return true;
}

void ImeSession::passedKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    notingPassedKey_ = true;
    const bool swallowed = processKey(keysym, evdevCode, state);
    notingPassedKey_ = false;
    // The client has the key: a release of it is no release of a key we took.
    if (swallowed) swallowed_.erase(evdevCode);
}

bool ImeSession::lineBreakWaitsForLines(std::uint32_t keysym, std::uint32_t state) const {
    // A Return or Tab passed to GTK 4 can land behind the characters typed
    // after it; committed, it would type a line break into an entry that was
    // to act on it. Until the tree says which the field is, it waits (and the
    // engine holds the keys behind it), then goes either way. A Tab with a
    // ghost to take does not wait.
    return field_.profile().keys == KeyPath::engineCommits && !(state & ModifierState::release) && onKey &&
           field_.hasField() && !field_.isSecure() && isLineBreakOrTab(keysym, state) &&
           (keysym != tabKey || !ghostPreedit_ || lineBreakWaitSince_) && fieldIsMultiLine && !fieldLines();
}

bool ImeSession::keyMustWait(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    if (lineBreakWaitsForLines(keysym, state)) {
        if (!lineBreakWaitSince_) {
            imeTrace("%s waits until the field's lines are known", keysym == tabKey ? "tab" : "line break");
            lineBreakWaitSince_ = clock();
        }
        return true;
    }
    if (passWaitsForClient(keysym, state)) return true;
    if (field_.profile().keys != KeyPath::batchedCommits || (state & ModifierState::release) || !onKey) return false;
    return shell_.mustWait(classifyKey(keysym, state, ibus_keyval_to_unicode(keysym)), evdevCode,
                           mayBeTaken && mayBeTaken(keysym, evdevCode, state));
}

bool ImeSession::keyCommitBlocked(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    if (lineBreakWaitsForLines(keysym, state))
        return !lineBreakWaitSince_ || clock() - *lineBreakWaitSince_ < longestLineBreakWait;
    if (field_.profile().keys != KeyPath::batchedCommits || (state & ModifierState::release)) return false;
    return shell_.commitBlocked(classifyKey(keysym, state, ibus_keyval_to_unicode(keysym)), evdevCode,
                                mayBeTaken && mayBeTaken(keysym, evdevCode, state));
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
    expectTextChange_ = true;
    noteGhostPreedit(false);  // the commit took the preedit down
    if (!text.empty()) noteEdit({0, std::string(text)});
    if (field_.profile().keys == KeyPath::batchedCommits) shell_.noteOwnCommit();
}

void ImeSession::enterField(std::string_view clientName, std::string_view contextPath) {
    expectTextChange_ = false;
    secretTypedBeforeCaret_ = 0;
    lineBreakWaitSince_.reset();
    keysUnreported_ = 0;
    passedKeyUnseen_ = false;
    passedAt_.reset();
    typedBeforeMask_ = 0;
    ghostNew_ = false;
    ghostPreedit_ = false;  // the client drops a preedit on focus changes
    edits_.forget();
    edits_.noteClientKey();
    compose_.clear();
    keptApart_.clear();
    shell_.enterField();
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
    updateTabWatch();
}

void ImeSession::leaveField() {
    ++focusGeneration_;
    secretTypedBeforeCaret_ = 0;
    lineBreakWaitSince_.reset();
    keptApart_.clear();
    edits_.forget();
    engine_.hidePreedit();
    ghostPreedit_ = false;
    field_ = FieldState{};
    updateTabWatch();
}

void ImeSession::focusInContext(std::string_view clientName, std::string_view contextPath) {
    imeTrace("focus-in %.*s", int(clientName.size()), clientName.data());
    enterField(clientName, contextPath);
    if (onFocusChanged) onFocusChanged();
}

bool ImeSession::wantsSurroundingText() {
    // Firefox and Thunderbird, asked, fetch it before each key and reset the
    // input method after each one (their caret moved): two calls more for
    // every key, while its answer is on its way back to them. Their text and
    // Chromium's come from the tree. The daemon's own context ("fake", no
    // field) holds no text, and the request, read by the daemon once the next
    // context has the engine, would have that one fetch its text before each
    // key (a Thunderbird focused right after lost keys by it).
    if (field_.clientName == "fake") return false;
    const ClientProfile* application = applicationProfile(clientProgramName(field_.clientName));
    return !application || !application->textFromTree;
}

void ImeSession::focusOut() {
    imeTrace("focus-out");
    bool had = field_.hasField();
    leaveField();
    if (had && onFocusChanged) onFocusChanged();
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
    // Edits of ours still on their way land wherever the client's caret is now.
    if (edits_.inFlight()) imeTrace("reset with %zu edits in flight", edits_.count());
    edits_.noteReset();
    passedKeyUnseen_ = false;
    secretTypedBeforeCaret_ = 0;
    if (typedBeforeMask_) typedBeforeMask_ = 0;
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

void ImeSession::engineObjectCreated() {
    // A new engine object starts with the daemon's record of what it was sent empty.
    sentPurpose_ = 0;
    sentHints_ = 0;
    lastText_.reset();
    textContext_.clear();
}

bool ImeSession::recoverTakenTab(const FieldText& now) {
    // GtkSourceView (GTK 4) handles Tab in its capture phase, before the text
    // view hands keys to the input method: neither its press nor its release
    // reaches us, and the view indents instead. Seen here as blanks that
    // appeared at the caret with no key of ours while the ghost was in the
    // field: they are taken back, and the Tab goes where it would have gone.
    // Only a Tab pressed while the ghost stood: the client was asked for its
    // text as the ghost came, so blanks reported within a person's reaction
    // to it were there before it; and no key the client handled itself is
    // still to show in the text.
    if (!field_.profile().watchesTakenTab || !ghostPreedit_ || expectTextChange_ || !onKey) return false;
    if (clock() - ghostCame_ < tabReactionTime || passedKeyUnseen_) return false;
    if (!field_.haveSurroundingText || field_.surroundingStale) return false;
    const std::optional<std::string> inserted = EditTracker::tabFill(field_.surrounding, now);
    if (!inserted) return false;
    const std::uint32_t added = now.cursor - field_.surrounding.cursor;
    KeyPress tab;
    tab.key.kind = KeyKind::tab;
    if (auto code = KeyCodeTable::fromEvdev(15)) tab.keyCode = *code;
    engine_.deleteSurroundingText(-static_cast<std::int32_t>(added), added);
    handlingKey_ = true;
    ghostAtKey_ = true;
    const bool taken = onKey(tab);
    handlingKey_ = false;
    if (!taken) {
        // Nothing to accept after all: the application's blanks go back.
        engine_.commit(*inserted);
        expectTextChange_ = true;
        noteEdit({0, *inserted});
    }
    imeTrace("tab taken by the client, %s", taken ? "accepted" : "restored");
    return true;
}

void ImeSession::ghostPreeditDrawn() {
    // Where the view may take a Tab for itself, the text it holds as the
    // ghost comes is asked for at once (GTK 4 sends it only when a preedit is
    // shown anew, not when one changes): a blank already in it was a Tab
    // pressed before the ghost, one that turns up after it a Tab pressed
    // while it stood. Within a key's answer the client sends its text anyway.
    if (!std::exchange(ghostNew_, false) || handlingKey_ || !field_.profile().watchesTakenTab) return;
    engine_.refreshGhostPreedit();
}

bool ImeSession::watchesForTakenTab() const {
    return field_.profile().watchesTakenTab && ghostPreedit_ && !field_.cursorLocation;
}

void ImeSession::updateTabWatch() {
    if (!watchesForTakenTab()) {
        if (tabWatchSource_) g_source_remove(tabWatchSource_);
        tabWatchSource_ = 0;
        return;
    }
    if (tabWatchSource_) return;
    tabWatchTicks_ = 0;
    tabWatchSource_ = g_timeout_add(static_cast<guint>(tabWatchInterval.count()), &ImeSession::tabWatchTick, this);
}

int ImeSession::tabWatchTick(void* data) {
    auto* self = static_cast<ImeSession*>(data);
    if (!self->watchesForTakenTab()) {
        self->tabWatchSource_ = 0;
        return G_SOURCE_REMOVE;
    }
    // Often while the ghost is new, seldom once it has stood a while.
    const int every = ++self->tabWatchTicks_ < 50 ? 1 : 5;
    if (self->tabWatchTicks_ % every == 0 && !self->handlingKey_) {
        // The preedit shown again makes GTK send its text: a Tab taken shows
        // there (and a key of ours that changed nothing stops counting).
        self->engine_.refreshGhostPreedit();
    }
    return G_SOURCE_CONTINUE;
}

void ImeSession::surroundingText(std::string_view text, std::uint32_t cursor, std::uint32_t anchor) {
    if (field_.bypassed || isSecurePurpose(field_.purpose)) {
        // A secret field's text (Qt's password fields send theirs in the
        // clear): dropped unread, not even its length kept.
        imeTrace("surrounding text of a secret field dropped");
        lastText_.reset();
        textContext_.clear();
        settleKeptApart();
        // The daemon sends only a text that differs from the last: one change
        // at least has arrived, whatever it was.
        if (field_.profile().keys == KeyPath::batchedCommits) shell_.noteReport({}, 0, true);
        return;
    }
    imeTrace("surrounding %zu bytes cursor %u anchor %u", text.size(), cursor, anchor);
    FieldText now{std::string(text), cursor, anchor};
    lastText_ = now;
    textContext_ = focusContext_;
    // The client's text catches up with our edits one at a time: blanks that
    // one of them typed are no Tab taken from us.
    const bool baseKnown = field_.haveSurroundingText && !field_.surroundingStale;
    const EditTracker::Settled settled = edits_.settle(baseKnown ? &field_.surrounding : nullptr, now);
    if (field_.profile().keys == KeyPath::batchedCommits)
        shell_.noteReport(text, cursor, !field_.haveSurroundingText || field_.surrounding != now);
    // The field keeps its state from before the Tab: what the accept sends next is relative to it.
    if (settled != EditTracker::Settled::ours && recoverTakenTab(now)) return;
    // A change of the client's own shows the keys it handled.
    if (settled == EditTracker::Settled::other) {
        passedKeyUnseen_ = false;
        passedAt_.reset();
    }
    // After a reset the pipeline waits for this text, changed or not.
    const bool wasStale = field_.surroundingStale;
    field_.surroundingStale = false;
    const bool textChanged = field_.haveSurroundingText && field_.surrounding.text != text;
    const bool expected = expectTextChange_ || keysUnreported_ > 0;
    // A report of our own edit shows none of the keys the client applied itself.
    if (keysUnreported_ > 0 && settled != EditTracker::Settled::ours) --keysUnreported_;
    const bool nowBypassed = textChanged && !expected && field_.profile().unseenTypingIsSecret && !field_.bypassed;
    expectTextChange_ = edits_.inFlight();
    if (nowBypassed) {
        // Qt moved the focus without telling (into a password field or another
        // field): a field change to a secret field, whatever its text, which
        // is dropped with the text it had.
        keptApart_.clear();
        lastText_.reset();
        field_.bypassed = true;
        field_.surrounding = {};
        field_.haveSurroundingText = false;
        edits_.forget();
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
    // A caret that moved with no key of ours where the view may take a Tab:
    // the view changed its text itself (its own Tab) or the user clicked, and
    // GTK 4 sends the new text only with the next key unless the preedit changes.
    if (changed && field_.profile().watchesTakenTab && ghostPreedit_ && !expectTextChange_ && !handlingKey_)
        engine_.refreshGhostPreedit();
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
