#include "InputMethod/GtkFourKeyPath.hpp"

#include "InputMethod/ImeTrace.hpp"
#include "MurvelCore/KeyCodeTable.hpp"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace murvel::InputMethod {

GtkFourKeyPath::~GtkFourKeyPath() {
    if (tabWatchSource_) g_source_remove(tabWatchSource_);
}

void GtkFourKeyPath::enterField() {
    EditingKeyPath::enterField();
    lineBreakWaitSince_.reset();
    typedBeforeMask_ = 0;
    ghostNew_ = false;
    updateTabWatch();
}

void GtkFourKeyPath::leaveField() {
    EditingKeyPath::leaveField();
    lineBreakWaitSince_.reset();
    updateTabWatch();
}

bool GtkFourKeyPath::secretKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    // A hidden entry that shows its mask only after the first keys:
    // the characters committed before are ours to delete as well.
    if (typedBeforeMask_) {
        if (secretTypedBeforeCaret_ == 0) secretTypedBeforeCaret_ = std::min(*typedBeforeMask_, mostSecretCounted);
        typedBeforeMask_.reset();
    }
    return EditingKeyPath::secretKey(keysym, evdevCode, state);
}

void GtkFourKeyPath::prepareKey(KeyPress& press, std::uint32_t keysym, std::uint32_t state) {
    const bool waited = lineBreakWaitSince_ && isLineBreakOrTab(keysym, state);
    if (!waited) return;
    // The one that waited: answered now, known or not.
    if (!fieldLines()) imeTrace("the field's lines still unknown: the key passes");
    lineBreakWaitSince_.reset();
    // Pressed with no ghost to take, it is no shortcut for one that came while it waited.
    if (keysym == tabKeysym) {
        press.key.kind = KeyKind::other;
        press.keyCode = -1;
    }
}

bool GtkFourKeyPath::answerKey(const KeyPress& press, std::uint32_t keysym, std::uint32_t /*evdevCode*/,
                               std::uint32_t state, bool taken) {
    if (!taken) return engineEdits(press, keysym, state);
    if (typedBeforeMask_) typedBeforeMask_ = 0;  // the pipeline's edit
    return true;
}

bool GtkFourKeyPath::engineEdits(const KeyPress& press, std::uint32_t keysym, std::uint32_t state) {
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
        const std::string text = keysym == tabKeysym ? "\t" : "\n";
        imeTrace("committed the %s", keysym == tabKeysym ? "tab" : "line break");
        engine_.commit(text);
        noteEdit({0, text});
        return true;
    }
    if (!composing && !host_.field().haveSurroundingText && typed && *typed > 0 && keysym == backSpaceKeysym &&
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

std::optional<bool> GtkFourKeyPath::fieldLines() const {
    if (!host_.linesKnowable()) return std::nullopt;
    const std::optional<bool> told = host_.linesTold();
    // A field of its own context is the same widget whenever that context
    // comes back: what the tree said of it holds while the tree, busy after
    // the focus move, has not said it again.
    const std::string& context = host_.focusContext();
    if (!host_.field().profile().contextPerField || context.empty()) return told;
    if (told) {
        constexpr std::size_t mostRemembered = 64;
        if (linesByContext_.size() >= mostRemembered && !linesByContext_.contains(context)) linesByContext_.clear();
        linesByContext_[context] = *told;
        return told;
    }
    const auto found = linesByContext_.find(context);
    if (found == linesByContext_.end()) return std::nullopt;
    return found->second;
}

bool GtkFourKeyPath::isLineBreakOrTab(std::uint32_t keysym, std::uint32_t state) {
    constexpr std::uint32_t returnKey = 0xff0d, keypadEnter = 0xff8d;
    if (keysym != returnKey && keysym != keypadEnter && keysym != tabKeysym) return false;
    return (state & textModifiers) == 0;
}

bool GtkFourKeyPath::typesLineBreakOrTab(std::uint32_t keysym, std::uint32_t state) const {
    // Return and Tab passed to GTK 4 land as late as a passed character
    // would; in a text view all they do is type a line break or a tab (an
    // entry's Return activates, its Tab moves the focus: those pass).
    return isLineBreakOrTab(keysym, state) && fieldLines().value_or(false);
}

bool GtkFourKeyPath::deletesByEngine(const KeyPress& press, std::uint32_t keysym, std::uint32_t state) const {
    // BackSpace passed to GTK 4 lands as late as a passed character would,
    // after characters typed behind it. The engine deletes itself only where
    // the client's own BackSpace would take just one plain character,
    // reckoned on the text as it stands once our edits in flight are applied.
    if (keysym != backSpaceKeysym || press.key.kind != KeyKind::deletion || (state & textModifiers) != 0) return false;
    const FieldState& field = host_.field();
    if (!field.haveSurroundingText || field.surroundingStale) {
        imeTrace("BackSpace passed: the text is %s", field.haveSurroundingText ? "stale" : "unknown");
        return false;
    }
    if (const char* why = edits_.whyBackSpaceIsUnsure(field.surrounding)) {
        imeTrace("BackSpace passed: %s", why);
        return false;
    }
    return true;
}

bool GtkFourKeyPath::lineBreakWaitsForLines(std::uint32_t keysym, std::uint32_t state) const {
    // A Return or Tab passed to GTK 4 can land behind the characters typed
    // after it; committed, it would type a line break into an entry that was
    // to act on it. Until the tree says which the field is, it waits (and the
    // engine holds the keys behind it), then goes either way. A Tab with a
    // ghost to take does not wait.
    const FieldState& field = host_.field();
    return !(state & ModifierState::release) && host_.pipelineListens() && field.hasField() && !field.isSecure() &&
           isLineBreakOrTab(keysym, state) && (keysym != tabKeysym || !host_.ghostShown() || lineBreakWaitSince_) &&
           host_.linesKnowable() && !fieldLines();
}

bool GtkFourKeyPath::mustWait(std::uint32_t keysym, std::uint32_t /*evdevCode*/, std::uint32_t state) {
    if (!lineBreakWaitsForLines(keysym, state)) return false;
    if (!lineBreakWaitSince_) {
        imeTrace("%s waits until the field's lines are known", keysym == tabKeysym ? "tab" : "line break");
        lineBreakWaitSince_ = host_.now();
    }
    return true;
}

bool GtkFourKeyPath::commitBlocked(std::uint32_t keysym, std::uint32_t /*evdevCode*/, std::uint32_t state) {
    if (!lineBreakWaitsForLines(keysym, state)) return false;
    return !lineBreakWaitSince_ || host_.now() - *lineBreakWaitSince_ < longestLineBreakWait;
}

void GtkFourKeyPath::reset() {
    EditingKeyPath::reset();
    if (typedBeforeMask_) typedBeforeMask_ = 0;
}

ClientKeyPath::Report GtkFourKeyPath::noteReport(const FieldText& now) {
    // The client's text catches up with our edits one at a time: blanks that
    // one of them typed are no Tab taken from us.
    const EditTracker::Settled settled = settle(now);
    // The field keeps its state from before the Tab: what the accept sends next is relative to it.
    if (settled != EditTracker::Settled::ours && recoverTakenTab(now)) return Report::tabTaken;
    // A change of the client's own shows the keys it handled.
    if (settled == EditTracker::Settled::other) passedKeyUnseen_ = false;
    expectTextChange_ = edits_.inFlight();
    return Report::carryOn;
}

bool GtkFourKeyPath::recoverTakenTab(const FieldText& now) {
    // GtkSourceView (GTK 4) handles Tab in its capture phase, before the text
    // view hands keys to the input method: neither its press nor its release
    // reaches us, and the view indents instead. Seen here as blanks that
    // appeared at the caret with no key of ours while the ghost was in the
    // field: they are taken back, and the Tab goes where it would have gone.
    // Only a Tab pressed while the ghost stood: the client was asked for its
    // text as the ghost came, so blanks reported within a person's reaction
    // to it were there before it; and no key the client handled itself is
    // still to show in the text.
    const FieldState& field = host_.field();
    if (!field.profile().watchesTakenTab || !host_.ghostShown() || expectTextChange_ || !host_.pipelineListens())
        return false;
    if (host_.now() - ghostCame_ < tabReactionTime || passedKeyUnseen_) return false;
    if (!field.haveSurroundingText || field.surroundingStale) return false;
    const std::optional<std::string> inserted = EditTracker::tabFill(field.surrounding, now);
    if (!inserted) return false;
    const std::uint32_t added = now.cursor - field.surrounding.cursor;
    KeyPress tab;
    tab.key.kind = KeyKind::tab;
    if (auto code = KeyCodeTable::fromEvdev(15)) tab.keyCode = *code;
    engine_.deleteSurroundingText(-static_cast<std::int32_t>(added), added);
    const bool taken = host_.pipelineTakes(tab);
    if (!taken) {
        // Nothing to accept after all: the application's blanks go back.
        engine_.commit(*inserted);
        expectTextChange_ = true;
        noteEdit({0, *inserted});
    }
    imeTrace("tab taken by the client, %s", taken ? "accepted" : "restored");
    return true;
}

void GtkFourKeyPath::caretMoved() {
    // A caret that moved with no key of ours where the view may take a Tab:
    // the view changed its text itself (its own Tab) or the user clicked, and
    // GTK 4 sends the new text only with the next key unless the preedit changes.
    if (host_.field().profile().watchesTakenTab && host_.ghostShown() && !expectTextChange_ && !host_.answeringKey())
        engine_.refreshGhostPreedit();
}

void GtkFourKeyPath::ghostChanged(bool came) {
    if (came) {
        ghostCame_ = host_.now();
        ghostNew_ = true;
    }
    updateTabWatch();
}

void GtkFourKeyPath::ghostDrawn() {
    // Where the view may take a Tab for itself, the text it holds as the
    // ghost comes is asked for at once (GTK 4 sends it only when a preedit is
    // shown anew, not when one changes): a blank already in it was a Tab
    // pressed before the ghost, one that turns up after it a Tab pressed
    // while it stood. Within a key's answer the client sends its text anyway.
    if (!std::exchange(ghostNew_, false) || host_.answeringKey() || !host_.field().profile().watchesTakenTab) return;
    engine_.refreshGhostPreedit();
}

bool GtkFourKeyPath::watchesForTakenTab() const {
    const FieldState& field = host_.field();
    return field.profile().watchesTakenTab && host_.ghostShown() && !field.cursorLocation;
}

void GtkFourKeyPath::updateTabWatch() {
    if (!watchesForTakenTab()) {
        if (tabWatchSource_) g_source_remove(tabWatchSource_);
        tabWatchSource_ = 0;
        return;
    }
    if (tabWatchSource_) return;
    tabWatchTicks_ = 0;
    tabWatchSource_ = g_timeout_add(static_cast<guint>(tabWatchInterval.count()), &GtkFourKeyPath::tabWatchTick, this);
}

int GtkFourKeyPath::tabWatchTick(void* data) {
    auto* self = static_cast<GtkFourKeyPath*>(data);
    if (!self->watchesForTakenTab()) {
        self->tabWatchSource_ = 0;
        return G_SOURCE_REMOVE;
    }
    // Often while the ghost is new, seldom once it has stood a while.
    const int every = ++self->tabWatchTicks_ < 50 ? 1 : 5;
    if (self->tabWatchTicks_ % every == 0 && !self->host_.answeringKey()) {
        // The preedit shown again makes GTK send its text: a Tab taken shows
        // there (and a key of ours that changed nothing stops counting).
        self->engine_.refreshGhostPreedit();
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace murvel::InputMethod
