#include "InputMethod/ImeSession.hpp"

#include "InputMethod/ImeFieldReader.hpp"
#include "InputMethod/ImeTrace.hpp"
#include "MurvelCore/KeyCodeTable.hpp"

#include <ibus.h>

#include <algorithm>
#include <chrono>

namespace murvel::InputMethod {

namespace {

bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Byte offset of scalar `n` of UTF-8 `s`; its size past the end.
std::size_t byteOffset(std::string_view s, std::uint32_t n) {
    std::size_t i = 0;
    for (; i < s.size() && n > 0; --n) {
        ++i;
        while (i < s.size() && isContinuation(s[i])) ++i;
    }
    return i;
}

std::uint32_t scalarCount(std::string_view s) {
    std::uint32_t n = 0;
    for (char c : s) n += isContinuation(c) ? 0 : 1;
    return n;
}

// Scalar `n` of `s`, 0 past the end.
char32_t scalarAt(std::string_view s, std::uint32_t n) {
    const std::size_t i = byteOffset(s, n);
    if (i >= s.size()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const std::size_t left = s.size() - i;
    if (p[0] < 0x80) return p[0];
    const int extra = p[0] >= 0xF0 ? 3 : p[0] >= 0xE0 ? 2 : 1;
    if (left <= static_cast<std::size_t>(extra)) return 0xFFFD;
    char32_t c = p[0] & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (p[k] & 0x3F);
    return c;
}

}  // namespace

ImeSession::~ImeSession() {
    if (tabWatchSource_) g_source_remove(tabWatchSource_);
}

bool FieldState::isSecure() const {
    return bypassed || isSecurePurpose(purpose) || (haveSurroundingText && isMaskedText(surroundingText));
}

bool ImeSession::processKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    if (state & ModifierState::release) {
        if (shellFlow_.heldCode == evdevCode) shellFlow_.heldCode = 0;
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
    if (!field_.hasField() || field_.isSecure() || !onKey) return false;
    KeyPress press;
    press.key = classifyKey(keysym, state, ibus_keyval_to_unicode(keysym));
    if (press.key.kind == KeyKind::modifierOnly) return false;
    press.modifiers = KeyCodeTable::flagsFromX11State(state);
    if (auto code = KeyCodeTable::fromEvdev(evdevCode)) press.keyCode = *code;
    // Characters typed before it reach the client first.
    if (press.key.kind != KeyKind::character) flushShellBatch();
    handlingKey_ = true;
    const auto started = std::chrono::steady_clock::now();
    bool swallow = onKey(press);
    handlingKey_ = false;
    if (imeTracing()) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        imeTrace("key answered in %lld us", static_cast<long long>(us.count()));
    }
    // A key inside a compose sequence is the toolkit's, BackSpace too.
    const bool composing = composeKeysLeft_ > 0;
    if (field_.kind == ClientKind::shell) {
        if (!swallow && commitsOnShellPath(press, keysym, evdevCode)) swallow = true;
        overdue_ = false;
    } else if (!swallow && typesByCommit(press, keysym)) {
        imeTrace("committed the typed character");
        engine_.commit(press.key.text);
        noteEdit(Edit{0, press.key.text});
        swallow = true;
    } else if (!swallow && !composing && deletesByEngine(press, keysym, state)) {
        imeTrace("deleted the character before the caret");
        engine_.deleteSurroundingText(-1, 1);
        noteEdit(Edit{1, {}});
        swallow = true;
    }
    if (swallow) {
        swallowed_.insert(evdevCode);
    } else {
        // The client handles it itself: it may select (Ctrl+A, Shift+arrows).
        surelyNoSelection_ = false;
    }
    return swallow;
}

bool ImeSession::typesByCommit(const KeyPress& press, std::uint32_t keysym) {
    // GTK 4 (ibus 1.5.27, unless IBUS_ENABLE_SYNC_MODE=1) waits for each
    // key's answer in a nested main loop that already handles the next key:
    // whenever an answer is later than the key after it (an engine busy for
    // a moment, or the application itself, with keys queued meanwhile), a
    // passed key reaches the text after the keys that came later. A commit
    // is a signal that the client applies as it arrives, in the order the
    // keys came, so typed characters are committed here and swallowed.
    constexpr std::uint32_t multiKey = 0xff20, deadFirst = 0xfe50, deadLast = 0xfe93;
    if (keysym == multiKey || (keysym >= deadFirst && keysym <= deadLast)) {
        // The toolkit composes what follows a dead or Compose key: the keys
        // of the sequence pass to it untouched.
        composeKeysLeft_ = keysym == multiKey ? 2 : 1;
        return false;
    }
    if (composeKeysLeft_ > 0) {
        --composeKeysLeft_;
        return false;
    }
    return field_.kind == ClientKind::gtk4 && press.key.kind == KeyKind::character && !press.key.text.empty();
}

bool ImeSession::deletesByEngine(const KeyPress& press, std::uint32_t keysym, std::uint32_t state) const {
    // BackSpace passed to GTK 4 lands as late as a passed character would,
    // after characters typed behind it. The client's own BackSpace takes one
    // character before the caret, or the selection, or a whole cluster; the
    // engine does it only where that is one plain character, reckoned on the
    // text as it stands once our edits still in flight are applied.
    constexpr std::uint32_t backSpace = 0xff08;
    constexpr std::uint32_t modifiers = ModifierState::shift | ModifierState::control | ModifierState::mod1 |
                                        ModifierState::mod4 | ModifierState::mod5 | ModifierState::super |
                                        ModifierState::hyper | ModifierState::meta;
    if (field_.kind != ClientKind::gtk4 || keysym != backSpace || press.key.kind != KeyKind::deletion ||
        (state & modifiers) != 0)
        return false;
    if (!field_.haveSurroundingText || field_.surroundingStale) {
        imeTrace("BackSpace passed: the text is %s", field_.haveSurroundingText ? "stale" : "unknown");
        return false;
    }
    // The client's own BackSpace takes a selection whole, and an entry's
    // selection is never reported (its anchor comes as the caret).
    if (!surelyNoSelection_) {
        imeTrace("BackSpace passed: a selection may stand");
        return false;
    }
    const TextState s = expectedText();
    if (s.cursor != s.anchor || s.cursor == 0) {
        imeTrace("BackSpace passed: %s", s.cursor == 0 ? "at the start" : "a selection");
        return false;
    }
    const char32_t before = scalarAt(s.text, s.cursor - 1);
    const char32_t beforeThat = s.cursor >= 2 ? scalarAt(s.text, s.cursor - 2) : 0;
    const char32_t after = scalarAt(s.text, s.cursor);
    // Printable ASCII is a cluster of its own, unless a prepended mark
    // (U+0600 and up) comes before it or a combining one (U+0300 and up) after.
    const bool plain = before >= 0x20 && before <= 0x7e && beforeThat < 0x600 && after < 0x300;
    if (!plain) imeTrace("BackSpace passed: not one plain character");
    return plain;
}

void ImeSession::apply(TextState& state, const Edit& edit) {
    if (edit.erase > 0) {
        const std::uint32_t n = std::min(edit.erase, state.cursor);
        const std::size_t from = byteOffset(state.text, state.cursor - n);
        state.text.erase(from, byteOffset(state.text, state.cursor) - from);
        state.cursor -= n;
        state.anchor = state.cursor;
    }
    if (!edit.text.empty()) {
        const std::uint32_t lo = std::min(state.cursor, state.anchor), hi = std::max(state.cursor, state.anchor);
        const std::size_t from = byteOffset(state.text, lo);
        state.text.replace(from, byteOffset(state.text, hi) - from, edit.text);
        state.cursor = state.anchor = lo + scalarCount(edit.text);
    }
}

void ImeSession::noteEdit(Edit edit) {
    if (!field_.hasField()) return;
    // A busy client can be hundreds of keys behind; one that applies none
    // (a read-only field) is no reason to keep them all.
    if (unseenEdits_.size() >= 4096) forgetEdits();
    // A commit takes the place of any selection: none stands after it.
    if (!edit.text.empty()) surelyNoSelection_ = true;
    unseenEdits_.push_back(std::move(edit));
}

ImeSession::TextState ImeSession::expectedText() const {
    TextState state{field_.surroundingText, field_.cursor, field_.anchor};
    for (const Edit& edit : unseenEdits_) apply(state, edit);
    return state;
}

void ImeSession::forgetEdits() {
    unseenEdits_.clear();
    editsFollowText_ = true;
    unexplainedTexts_ = 0;
}

ImeSession::Settled ImeSession::settleEdits(std::string_view text, std::uint32_t cursor, std::uint32_t anchor) {
    const TextState now{std::string(text), cursor, anchor};
    const TextState base{field_.surroundingText, field_.cursor, field_.anchor};
    const bool baseKnown = field_.haveSurroundingText && !field_.surroundingStale;
    if (baseKnown && base == now) return Settled::unchanged;
    if (unseenEdits_.empty()) {
        forgetEdits();
        return Settled::other;
    }
    if (baseKnown) {
        // The client applies our edits in order: this text shows the base
        // with some first of them applied. After a text of the client's own
        // making, some of them may show in the base already: then any run.
        // The client reports its text after each commit, so a run is short.
        const std::size_t firsts = editsFollowText_ ? 1 : std::min(unseenEdits_.size(), maxEditsBehindText);
        for (std::size_t from = 0; from < firsts; ++from) {
            const std::size_t end =
                editsFollowText_ ? unseenEdits_.size() : std::min(unseenEdits_.size(), from + maxEditsBehindText);
            TextState state = base;
            for (std::size_t k = from; k < end; ++k) {
                apply(state, unseenEdits_[k]);
                if (state == now) {
                    unseenEdits_.erase(unseenEdits_.begin(), unseenEdits_.begin() + static_cast<std::ptrdiff_t>(k + 1));
                    editsFollowText_ = true;
                    unexplainedTexts_ = 0;
                    return Settled::ours;
                }
            }
        }
    }
    // A text that ends at its caret with everything we typed shows it all
    // (the first text after a focus or a reset has no base to compare with).
    std::string typed;
    for (const Edit& edit : unseenEdits_) {
        if (edit.erase > 0) {
            typed.clear();
            break;
        }
        typed += edit.text;
    }
    if (!typed.empty() && cursor == anchor && scalarSlice(text, 0, cursor).ends_with(typed)) {
        forgetEdits();
        return Settled::ours;
    }
    // Changed some other way (the client's own edit, or a state between two
    // steps of one of ours, as when a commit first deletes a selection we
    // could not see). Our edits are still on their way and may show in the
    // texts to come; only after several texts that none of them explains are
    // they taken as lost.
    editsFollowText_ = false;
    if (++unexplainedTexts_ >= maxUnexplainedTexts) {
        imeTrace("texts explain none of %zu edits in flight", unseenEdits_.size());
        forgetEdits();
    }
    return Settled::other;
}

bool ImeSession::keyMustWait(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    if (field_.kind != ClientKind::shell || (state & ModifierState::release) || field_.isSecure() || !onKey)
        return false;
    if (shellFlow_.onItsWay == 0 || clock() - shellFlow_.lastActivity >= shellSettleTime) return false;
    if (composeKeysLeft_ > 0 || (evdevCode == shellFlow_.heldCode && !shellFlow_.heldCommitted)) return false;
    const ClassifiedKey key = classifyKey(keysym, state, ibus_keyval_to_unicode(keysym));
    return key.kind == KeyKind::character && !key.text.empty();
}

bool ImeSession::commitsOnShellPath(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode) {
    // GNOME Shell hands a passed key to its client only once our answer is
    // back, and the client reads the key with the modifiers held by then: a
    // Shift let go and the next key pressed meanwhile turn "I" into "i". The
    // keysym the shell asked about was read as typed, so the character it
    // names, committed, is exact. But the client applies commits in batches
    // and keeps only the last of a batch, and a commit can overtake a passed
    // key still on its way there. So a character is committed only while
    // nothing else is on its way, and passed otherwise: passed keys keep
    // their order, also behind a commit.
    const auto now = clock();
    ShellFlow& flow = shellFlow_;
    settleShellFlow(now);
    flow.lastActivity = now;
    const bool quiet = flow.onItsWay == 0;
    if (evdevCode == flow.heldCode) {
        // The compositor repeats a held key through us; the client repeats
        // a key it saw pressed itself, and drops the compositor's repeats.
        if (!flow.heldCommitted || !quiet) return false;
        shellCommit(press.key.text);
        return true;
    }
    flow.heldCode = evdevCode;
    flow.heldCommitted = false;
    constexpr std::uint32_t multiKey = 0xff20, deadFirst = 0xfe50, deadLast = 0xfe93;
    if (keysym == multiKey || (keysym >= deadFirst && keysym <= deadLast)) {
        // The client composes the sequence, into what it alone knows.
        composeKeysLeft_ = keysym == multiKey ? 2 : 1;
        noteShellBlindChange();
        return false;
    }
    if (composeKeysLeft_ > 0) {
        --composeKeysLeft_;
        noteShellBlindChange();
        return false;
    }
    if (press.key.kind != KeyKind::character || press.key.text.empty()) {
        // BackSpace, Return, arrows, shortcuts: what they change is the client's.
        noteShellBlindChange();
        return false;
    }
    // One that waited its longest: whatever was on its way has long arrived.
    flow.heldCommitted = quiet || overdue_;
    if (flow.heldCommitted) {
        shellCommit(press.key.text);
        return true;
    }
    ++flow.onItsWay;
    flow.typed += press.key.text;
    return false;
}

void ImeSession::shellCommit(const std::string& text) {
    // Held keys answered together: one commit for all of them, as the
    // client would keep only the last of several.
    if (batching_) {
        batch_ += text;
        return;
    }
    imeTrace("committed the typed character");
    engine_.commit(text);
    ShellFlow& flow = shellFlow_;
    ++flow.onItsWay;
    flow.typed += text;
    // A long run needs only its end to be recognised.
    if (flow.typed.size() > 64) {
        std::size_t cut = flow.typed.size() - 64;
        while (cut < flow.typed.size() && (static_cast<unsigned char>(flow.typed[cut]) & 0xc0) == 0x80) ++cut;
        flow.typed.erase(0, cut);
    }
}

void ImeSession::flushShellBatch() {
    if (batch_.empty()) return;
    const std::string text = std::move(batch_);
    batch_.clear();
    const bool was = batching_;
    batching_ = false;
    imeTrace("committed %zu held characters at once", text.size());
    shellCommit(text);
    batching_ = was;
}

void ImeSession::settleShellFlow(std::chrono::steady_clock::time_point now) {
    if (now - shellFlow_.lastActivity < shellSettleTime) return;
    shellFlow_.onItsWay = 0;
    shellFlow_.typed.clear();
}

void ImeSession::noteShellBlindChange() {
    if (field_.kind != ClientKind::shell) return;
    flushShellBatch();
    const auto now = clock();
    settleShellFlow(now);
    ++shellFlow_.onItsWay;
    shellFlow_.typed.clear();
    shellFlow_.lastActivity = now;
}

void ImeSession::noteShellReport(std::string_view text, std::uint32_t cursor) {
    if (field_.kind != ClientKind::shell || shellFlow_.onItsWay == 0) return;
    shellFlow_.lastActivity = clock();
    // The client's text shows all that was on its way when the characters
    // typed since the last key of unknown effect end at its caret (a report
    // still from before them cannot). A single key of unknown effect, sent
    // when nothing else was on its way, is shown by whatever report comes.
    const std::string before = scalarSlice(text, 0, cursor);
    const std::string& typed = shellFlow_.typed;
    const bool shown = typed.empty() ? shellFlow_.onItsWay == 1 : std::string_view(before).ends_with(typed);
    if (!shown) return;
    shellFlow_.onItsWay = 0;
    shellFlow_.typed.clear();
}

void ImeSession::enterField(std::string_view clientName) {
    expectTextChange_ = false;
    forgetEdits();
    surelyNoSelection_ = false;
    composeKeysLeft_ = 0;
    shellFlow_ = ShellFlow{};
    batch_.clear();
    ++focusGeneration_;
    field_ = FieldState{};
    // A focus that names no client (a daemon started anew can focus an engine
    // before it knows the engine wants names) is the field last named: the
    // user's field across a daemon restart.
    if (clientName.empty()) clientName = lastClientName_;
    else lastClientName_ = std::string(clientName);
    field_.clientName = std::string(clientName);
    field_.kind = clientKind(clientName);
}

void ImeSession::leaveField() {
    ++focusGeneration_;
    forgetEdits();
    engine_.hidePreedit();
    ghostPreedit_ = false;
    field_ = FieldState{};
    updateTabWatch();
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
    if (!unseenEdits_.empty()) imeTrace("reset with %zu edits in flight", unseenEdits_.size());
    editsFollowText_ = false;
    surelyNoSelection_ = false;
    if (ghostPreedit_) {
        engine_.hidePreedit();
        ghostPreedit_ = false;
    }
    if (field_.kind != ClientKind::shell) engine_.requestSurroundingText();
    if (onCaretMoved) onCaretMoved();
}

void ImeSession::contentType(std::uint32_t purpose, std::uint32_t hints) {
    imeTrace("content-type %u %#x", purpose, hints);
    field_.purpose = purpose;
    field_.hints = hints;
}

namespace {

// The blanks a text view's own Tab handling inserts: one tab, or spaces to
// the next tab stop.
bool isTabFill(std::string_view s) {
    if (s == "\t") return true;
    if (s.empty() || s.size() > 16) return false;
    for (char c : s)
        if (c != ' ') return false;
    return true;
}

}  // namespace

bool ImeSession::recoverTakenTab(std::string_view text, std::uint32_t cursor, std::uint32_t anchor) {
    // GtkSourceView (GTK 4) handles Tab in its capture phase, before the text
    // view hands keys to the input method: the key never reaches us, and the
    // view indents instead. Seen here as blanks that appeared at the caret
    // with no key of ours while the ghost was in the field: they are taken
    // back, and the Tab goes where it would have gone.
    if (field_.kind != ClientKind::gtk4 || !ghostPreedit_ || expectTextChange_ || !onKey) return false;
    if (!field_.haveSurroundingText || field_.surroundingStale || field_.cursor != field_.anchor || cursor != anchor)
        return false;
    if (cursor <= field_.cursor) return false;
    const std::uint32_t added = cursor - field_.cursor;
    const std::string& before = field_.surroundingText;
    const std::string head = scalarSlice(before, 0, field_.cursor);
    const std::string inserted = scalarSlice(text, field_.cursor, cursor);
    if (!isTabFill(inserted) || text.size() != before.size() + inserted.size()) return false;
    if (std::string_view(text).substr(0, head.size()) != head ||
        std::string_view(text).substr(head.size() + inserted.size()) != std::string_view(before).substr(head.size()))
        return false;
    KeyPress tab;
    tab.key.kind = KeyKind::tab;
    if (auto code = KeyCodeTable::fromEvdev(15)) tab.keyCode = *code;
    engine_.deleteSurroundingText(-static_cast<std::int32_t>(added), added);
    handlingKey_ = true;
    const bool taken = onKey(tab);
    handlingKey_ = false;
    if (!taken) {
        // Nothing to accept after all: the application's blanks go back.
        engine_.commit(inserted);
        expectTextChange_ = true;
        noteEdit(Edit{0, inserted});
    }
    imeTrace("tab taken by the client, %s", taken ? "accepted" : "restored");
    return true;
}

bool ImeSession::watchesForTakenTab() const {
    return field_.kind == ClientKind::gtk4 && ghostPreedit_ && !field_.cursorLocation;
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
    imeTrace("surrounding %zu bytes cursor %u anchor %u", text.size(), cursor, anchor);
    // The client's text catches up with our edits one at a time: blanks that
    // one of them typed are no Tab taken from us.
    const Settled settled = settleEdits(text, cursor, anchor);
    noteShellReport(text, cursor);
    // The field keeps its state from before the Tab: what the accept sends next is relative to it.
    if (settled != Settled::ours && recoverTakenTab(text, cursor, anchor)) return;
    // After a reset the pipeline waits for this text, changed or not.
    const bool wasStale = field_.surroundingStale;
    field_.surroundingStale = false;
    bool textChanged = field_.haveSurroundingText && field_.surroundingText != text;
    bool nowBypassed = textChanged && !expectTextChange_ && field_.kind == ClientKind::qt && !field_.bypassed;
    expectTextChange_ = !unseenEdits_.empty();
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
    if ((changed || wasStale) && onCaretMoved) onCaretMoved();
}

void ImeSession::cursorLocation(const Rect& rect) {
    imeTrace("cursor %g %g %g %g", rect.x, rect.y, rect.width, rect.height);
    bool changed = !field_.cursorLocation || *field_.cursorLocation != rect;
    field_.cursorLocation = rect;
    // A GTK 4 caret that moved with no key of ours: the view changed its text
    // itself (its own Tab) or the user clicked, and GTK sends the new text
    // only with the next key unless the preedit changes.
    if (changed && field_.kind == ClientKind::gtk4 && ghostPreedit_ && !expectTextChange_ && !handlingKey_)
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
