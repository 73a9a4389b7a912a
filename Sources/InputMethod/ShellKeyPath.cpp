#include "InputMethod/ShellKeyPath.hpp"

#include "InputMethod/FieldText.hpp"
#include "InputMethod/ImeTrace.hpp"

namespace murvel::InputMethod {

namespace {

// A page's editor keeps a typed space as a no-break one where a plain one
// would collapse.
std::string withPlainSpaces(std::string text) {
    for (std::size_t at = text.find("\xc2\xa0"); at != std::string::npos; at = text.find("\xc2\xa0", at + 1))
        text.replace(at, 2, " ");
    return text;
}

}  // namespace

void ShellKeyPath::enterField() {
    // What was sent to the field left (the keys held as the focus went
    // passed with it) may still wait in the same client, and no report of
    // this field's can show it: until the keys pause, or one waited its
    // longest, it is on its way. The shell moves the focus out and back in
    // now and then while the user types.
    settle(clock());
    leftUnshown_ = onItsWay_ > 0;
    onItsWay_ = leftUnshown_ ? 1 : 0;
    typed_.clear();
    typedBefore_.clear();
    onItsWayBefore_ = 0;
    heldCode_ = 0;
    heldCommitted_ = false;
    compose_.clear();
    batch_.clear();
    runBroken_ = false;
    keepsNoText_ = false;
    clientReports_ = false;
}

bool ShellKeyPath::mustWait(const ClassifiedKey& key, std::uint32_t evdevCode, bool mayCommit) const {
    const auto now = clock();
    // Any key may commit (a character, a shortcut's accept): none right behind a commit.
    if (now - lastCommit_ < commitSpacing && key.kind != KeyKind::modifierOnly && !compose_.active()) return true;
    if (onItsWay_ == 0 || now - lastActivity_ >= settleTime) return false;
    if (compose_.active() || (evdevCode == heldCode_ && !heldCommitted_)) return false;
    return (key.kind == KeyKind::character && !key.text.empty()) || mayCommit;
}

bool ShellKeyPath::commitBlocked(const ClassifiedKey& key, std::uint32_t evdevCode, bool mayCommit) const {
    const bool typed = key.kind == KeyKind::character && !key.text.empty();
    if ((!typed && !mayCommit) || compose_.active()) return false;
    // A held key the client repeats itself passes anyway.
    if (evdevCode == heldCode_ && !heldCommitted_) return false;
    const auto now = clock();
    return now - lastCommit_ < commitSpacing || unshownMayWait(now);
}

bool ShellKeyPath::unshownMayWait(std::chrono::steady_clock::time_point now) const {
    return clientReports_ && onItsWay_ > 0 && now - lastSent_ < clientHandlesWithin;
}

bool ShellKeyPath::commitsKey(const ClassifiedKey& key, std::uint32_t keysym, std::uint32_t evdevCode,
                              bool changesNothing) {
    const auto now = clock();
    settle(now);
    lastActivity_ = now;
    const bool spaced = now - lastCommit_ >= commitSpacing;
    const bool quiet = onItsWay_ == 0 && spaced;
    if (evdevCode == heldCode_) {
        // The compositor repeats a held key through us; the client repeats
        // a key it saw pressed itself, and drops the compositor's repeats.
        if (!heldCommitted_ || !quiet) return false;
        commit(key.text);
        return true;
    }
    heldCode_ = evdevCode;
    heldCommitted_ = false;
    if (compose_.take(keysym)) {
        // The client composes the sequence, into what it alone knows.
        noteBlindChange();
        return false;
    }
    if (key.kind != KeyKind::character || key.text.empty()) {
        if (changesNothing) return false;
        // BackSpace, Return, arrows, shortcuts: what they change is the client's.
        noteBlindChange();
        return false;
    }
    // One that waited its longest: whatever was on its way has long arrived,
    // unless it may still wait in a client that will tell.
    heldCommitted_ = quiet || (overdue_ && spaced && !unshownMayWait(now));
    if (heldCommitted_) {
        commit(key.text);
        return true;
    }
    ++onItsWay_;
    lastSent_ = now;
    if (!keepsNoText_) typed_ += key.text;
    return false;
}

void ShellKeyPath::commit(const std::string& text) {
    // Held keys answered together: one commit for all of them, as the
    // client would keep only the last of several.
    if (batching_) {
        batch_ += text;
        return;
    }
    imeTrace("committed the typed character");
    engine_.commit(text);
    lastCommit_ = clock();
    lastSent_ = lastCommit_;
    ++onItsWay_;
    if (keepsNoText_) return;
    typed_ += text;
    // A long run needs only its end to be recognised.
    if (typed_.size() > 64) {
        std::size_t cut = typed_.size() - 64;
        while (cut < typed_.size() && (static_cast<unsigned char>(typed_[cut]) & 0xc0) == 0x80) ++cut;
        typed_.erase(0, cut);
    }
}

void ShellKeyPath::flush() {
    if (batch_.empty()) return;
    const std::string text = std::move(batch_);
    batch_.clear();
    const bool was = batching_;
    batching_ = false;
    imeTrace("committed %zu held characters at once", text.size());
    commit(text);
    batching_ = was;
}

void ShellKeyPath::settle(std::chrono::steady_clock::time_point now) {
    if (now - lastActivity_ < settleTime) return;
    onItsWay_ = 0;
    typed_.clear();
    typedBefore_.clear();
    onItsWayBefore_ = 0;
    leftUnshown_ = false;
}

void ShellKeyPath::beginBlindChange() {
    // The characters typed before it still tell when they have arrived, and
    // with them all that was on its way before them.
    if (onItsWay_ == 0) {
        typedBefore_.clear();
        onItsWayBefore_ = 0;
    } else if (!typed_.empty()) {
        typedBefore_ = std::exchange(typed_, {});
        onItsWayBefore_ = onItsWay_;
    }
    ++onItsWay_;
}

void ShellKeyPath::noteBlindChange() {
    flush();
    if (batching_) runBroken_ = true;
    const auto now = clock();
    settle(now);
    beginBlindChange();
    lastSent_ = now;
    lastActivity_ = now;
}

void ShellKeyPath::noteOwnCommit() {
    noteBlindChange();
    lastCommit_ = lastActivity_;
}

void ShellKeyPath::noteReport(std::string_view text, std::uint32_t cursor, bool changed) {
    clientReports_ = true;
    if (onItsWay_ == 0) return;
    lastActivity_ = clock();
    if (!changed) return;
    // The client's text shows all that was on its way when the characters
    // typed since the last key of unknown effect end at its caret (a report
    // still from before them cannot). A single key of unknown effect, sent
    // when nothing else was on its way, is shown by whatever report comes.
    const std::string before = withPlainSpaces(scalarSlice(text, 0, cursor));
    if (!typed_.empty()) {
        if (std::string_view(before).ends_with(typed_)) shownAll();
        return;
    }
    if (leftUnshown_) return;
    // The last sent was a key of unknown effect. Once the characters typed
    // before it have shown, each change the client reports after them shows
    // one such key at least.
    if (onItsWayBefore_ > 0) {
        if (!std::string_view(before).ends_with(typedBefore_)) return;
        onItsWay_ -= onItsWayBefore_;
        onItsWayBefore_ = 0;
        typedBefore_.clear();
        return;
    }
    if (--onItsWay_ <= 0) shownAll();
}

void ShellKeyPath::noteCurrentCaretMoved() {
    if (onItsWay_ == 1 && !leftUnshown_) shownAll();
}

void ShellKeyPath::shownAll() {
    leftUnshown_ = false;
    onItsWay_ = 0;
    onItsWayBefore_ = 0;
    typed_.clear();
    typedBefore_.clear();
}

bool ShellFieldPath::secretKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    // A secret field's characters are committed as they come, kept nowhere:
    // passed, the client would read them with the Shift held as they land.
    const ClassifiedKey key = classifiedKey(keysym, state);
    if (key.kind == KeyKind::modifierOnly) return false;
    keys_.keepNoText(true);
    if (key.kind != KeyKind::character) keys_.flush();
    const bool committed = keys_.commitsKey(key, keysym, evdevCode, keyChangesNothing(key, keysym, state));
    keys_.keyAnswered();
    return committed;
}

bool ShellFieldPath::answerKey(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode,
                               std::uint32_t state, bool taken) {
    if (!taken) taken = keys_.commitsKey(press.key, keysym, evdevCode, keyChangesNothing(press.key, keysym, state));
    keys_.keyAnswered();
    return taken;
}

bool ShellFieldPath::mustWait(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    if ((state & ModifierState::release) || !host_.pipelineListens()) return false;
    return keys_.mustWait(classifiedKey(keysym, state), evdevCode, host_.keyMayBeTaken(keysym, evdevCode, state));
}

bool ShellFieldPath::commitBlocked(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    if (state & ModifierState::release) return false;
    return keys_.commitBlocked(classifiedKey(keysym, state), evdevCode, host_.keyMayBeTaken(keysym, evdevCode, state));
}

ClientKeyPath::Report ShellFieldPath::noteReport(const FieldText& now) {
    const FieldState& field = host_.field();
    keys_.noteReport(now.text, now.cursor, !field.haveSurroundingText || field.surrounding != now);
    return Report::carryOn;
}

bool ShellFieldPath::keyChangesNothing(const ClassifiedKey& key, std::uint32_t keysym, std::uint32_t state) const {
    constexpr std::uint32_t commandLike =
        ModifierState::mod1 | ModifierState::mod4 | ModifierState::super | ModifierState::hyper | ModifierState::meta;
    if (state & (commandLike | ModifierState::control)) return false;
    if (key.kind == KeyKind::escape) return true;
    // Only where the text is all of the field's, as it stands (a text view
    // sends one paragraph: BackSpace at its start joins the one before).
    const FieldState& field = host_.field();
    if (!keys_.quiet() || !field.haveSurroundingText || field.surroundingStale || field.surrounding.hasSelection() ||
        host_.linesTold().value_or(true))
        return false;
    const std::uint32_t caret = field.surrounding.cursor;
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
            return caret == scalarCount(field.surrounding.text);
        default:
            return false;
    }
}

}  // namespace murvel::InputMethod
