#pragma once

// The input method's side of the field it is attached to: the engine's
// callbacks, the field's state kept from what the client reports, the focus,
// and the dispatch of each key to the path the client's profile names.

#include "InputMethod/ClientKeyPath.hpp"
#include "InputMethod/FocusedClient.hpp"
#include "InputMethod/GtkFourKeyPath.hpp"
#include "InputMethod/ImeTrace.hpp"
#include "InputMethod/QtKeyPath.hpp"
#include "InputMethod/ShellKeyPath.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

namespace murvel::InputMethod {

class ImeSession final : public EngineListener, private KeyPathHost {
public:
    explicit ImeSession(EngineActions& engine)
        : engine_(engine), shell_(engine), shellPath_(shell_, *this), gtkFour_(engine, *this), qt_(engine, *this) {}

    // True swallows the key. Not consulted for modifier keys alone, for keys in
    // secure fields or while no field has focus.
    std::function<bool(const KeyPress&)> onKey;
    std::function<void()> onFocusChanged;
    std::function<void()> onCaretMoved;
    // Whether the pipeline may take the key (it matches one of its
    // shortcuts): where the engine holds keys to keep them in order, such a
    // key may commit, and waits as a typed character would. Unset: none.
    std::function<bool(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state)> mayBeTaken;
    // Whether the focused field holds several lines, once the accessibility
    // tree has said; none until then. Unset: it is taken for a single line.
    std::function<std::optional<bool>()> fieldIsMultiLine;

    const FieldState& field() const override { return field_; }
    EngineActions& engine() { return engine_; }
    ShellKeyPath& shellPath() { return shell_; }
    FocusedClient& focusedClient() { return focused_; }  // the field reader refines it
    // Screen bounds for caret sanity checks; the X screen's size in practice.
    Rect screen{0, 0, 16384, 16384};

    // EngineListener
    bool processKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    bool keyMustWait(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override {
        return path_->mustWait(keysym, evdevCode, state);
    }
    bool keyCommitBlocked(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override {
        return path_->commitBlocked(keysym, evdevCode, state);
    }
    bool keysMayPassAtOnce() override { return path_->keysMayPassAtOnce(); }
    void passedKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    bool releaseIsOurs(std::uint32_t evdevCode) override {
        return swallowed_.contains(evdevCode) || qt_.releaseIsOurs(evdevCode);  // Qt's forwarded keys
    }
    // True while a key answered "pass" already is being noted: the pipeline
    // must not take it.
    bool notingPassedKey() const { return notingPassedKey_; }
    bool engineComposes() override { return !field_.profile().composesItself; }
    void heldKeysBegin() override { shell_.heldKeysBegin(); }
    void heldKeysEnd() override { shell_.heldKeysEnd(); }
    void heldKeyOverdue() override { shell_.heldKeyOverdue(); }
    bool heldRunBroken() override { return shell_.heldRunBroken(); }
    void focusIn(std::string_view clientName) override { focusInContext(clientName, {}); }
    void focusInContext(std::string_view clientName, std::string_view contextPath) override;
    bool wantsSurroundingText() override { return focused_.asksForText(); }
    void focusOut() override {
        imeTrace("focus-out");
        leaveField();
    }
    void reset() override;
    void contentType(std::uint32_t purpose, std::uint32_t hints) override;
    void engineObjectCreated() override {
        // A new engine object starts with the daemon's record of what it was sent empty.
        sentPurpose_ = sentHints_ = 0;
        lastText_.reset();
        textContext_.clear();
    }
    void surroundingText(std::string_view text, std::uint32_t cursor, std::uint32_t anchor) override;
    void cursorLocation(const Rect& rect) override;
    void disabled() override {
        swallowed_.clear();
        leaveField();
    }

    // The inserter's commit of `text`.
    void commit(std::string_view text);
    // The inserter inserted text some other way: the client's next text change is ours.
    void noteCommit(std::string_view text = {});
    // Whether the field shows our ghost as its preedit now (the ghost renderer says).
    void noteGhostPreedit(bool shown) {
        // A ghost that comes by itself, not one typed through or left of an
        // accept within the answer to a key pressed while a ghost stood.
        const bool came = shown && !ghostPreedit_ && !(handlingKey_ && ghostAtKey_);
        ghostPreedit_ = shown;
        path_->ghostChanged(came);
    }
    // The ghost preedit is in the field now.
    void ghostPreeditDrawn() { path_->ghostDrawn(); }
    bool watchesForTakenTab() const { return path_->watchesForTakenTab(); }

    // The caret from the IBus cursor location, when this client's report is usable.
    std::optional<Rect> cursorCaret() const { return field_.caret(screen); }

    // Changes whenever the focus enters or leaves a field.
    std::uint64_t focusGeneration() const { return focusGeneration_; }

    // The clock of the key paths' bookkeeping; tests set their own.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };

private:
    void enterField(std::string_view clientName, std::string_view contextPath);
    // Tells of the focus change where a field had it.
    void leaveField();
    // The pipeline's answer to a key; `ghostAtKey`: a ghost stood as it was pressed.
    bool answer(const KeyPress& press, bool ghostAtKey);
    // The keys kept apart handed on, or dropped, as the field's state now says.
    void settleKeptApart();
    KeptApartKeys keptApart_;

    // KeyPathHost
    std::chrono::steady_clock::time_point now() const override { return clock(); }
    bool pipelineListens() const override { return static_cast<bool>(onKey); }
    bool pipelineTakes(const KeyPress& press) override { return answer(press, true); }
    bool keyMayBeTaken(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) const override {
        return mayBeTaken && mayBeTaken(keysym, evdevCode, state);
    }
    bool linesKnowable() const override { return static_cast<bool>(fieldIsMultiLine); }
    std::optional<bool> linesTold() const override { return fieldIsMultiLine ? fieldIsMultiLine() : std::nullopt; }
    const std::string& focusContext() const override { return focusContext_; }
    bool ghostShown() const override { return ghostPreedit_; }
    bool answeringKey() const override { return handlingKey_; }

    EngineActions& engine_;
    FieldState field_;
    FocusedClient focused_;
    std::string lastClientName_;
    // The client paths, and the focused field's (the passed one's where none has its own).
    ShellKeyPath shell_;
    ShellFieldPath shellPath_;
    GtkFourKeyPath gtkFour_;
    QtKeyPath qt_;
    ClientKeyPath passed_;
    ClientKeyPath* path_ = &passed_;
    std::array<ClientKeyPath*, 3> paths() { return {&shellPath_, &gtkFour_, &qt_}; }
    // Evdev codes whose press was swallowed; their release is swallowed too.
    std::unordered_set<std::uint32_t> swallowed_;
    // A ghost stood in the field as the key being answered was pressed.
    bool ghostAtKey_ = false;
    // True while a key is being answered.
    bool handlingKey_ = false;
    bool notingPassedKey_ = false;
    bool ghostPreedit_ = false;
    std::uint64_t focusGeneration_ = 0;
    // The purpose the daemon last sent the engine object, whatever the field.
    std::uint32_t sentPurpose_ = 0;
    std::uint32_t sentHints_ = 0;
    // Likewise the text, and the input context it came from (the daemon's
    // object path); the focused one's path.
    std::optional<FieldText> lastText_;
    std::string textContext_;
    std::string focusContext_;
};

}  // namespace murvel::InputMethod
