#pragma once

// The input method's side of the field it is attached to: the engine's
// callbacks, the field's state kept from what the client reports, the focus,
// and the dispatch of each key to the path the client's profile names.

#include "InputMethod/EditTracker.hpp"
#include "InputMethod/FieldRules.hpp"
#include "InputMethod/FieldText.hpp"
#include "InputMethod/ImeEngine.hpp"
#include "InputMethod/KeyClassification.hpp"
#include "InputMethod/ShellKeyPath.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace murvel::InputMethod {

struct FieldState {
    std::string clientName;  // empty while no field has focus
    ClientKind kind = ClientKind::none;
    std::uint32_t purpose = 0;  // FREE_FORM until told otherwise
    std::uint32_t hints = 0;
    FieldText surrounding;  // as the client last sent it
    bool haveSurroundingText = false;
    // After a reset (a click, an edit of the application's own) the text and
    // caret above are from before it, until the client sends them again.
    bool surroundingStale = false;
    std::optional<Rect> cursorLocation;  // raw, as the client sent it
    // The text changed with no key reaching us: the user types in a field that
    // bypasses the input method (Qt's password fields do, and still send their
    // text in the clear). Until the next key reaches us it counts as secret.
    bool bypassed = false;

    bool hasField() const { return kind != ClientKind::none; }
    const ClientProfile& profile() const { return clientProfile(kind); }
    // Password purpose or masked text; AT-SPI's role is checked by the capture.
    bool isSecure() const;
    // Not known yet not to be secret: where only the text can tell, no text
    // yet, or an empty one (a hidden entry's is, until its first key).
    bool mayBeSecret() const {
        return isSecure() || (profile().secretShownByTextAlone && (!haveSurroundingText || surrounding.text.empty()));
    }
};

struct KeyPress {
    ClassifiedKey key;
    std::uint64_t modifiers = 0;  // EventFlags bits
    std::int64_t keyCode = -1;    // stored (positional) key code, -1 when the table does not know the key
};

class ImeSession final : public EngineListener {
public:
    explicit ImeSession(EngineActions& engine) : engine_(engine), shell_(engine) {}
    ~ImeSession() override;
    ImeSession(const ImeSession&) = delete;
    ImeSession& operator=(const ImeSession&) = delete;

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

    const FieldState& field() const { return field_; }
    EngineActions& engine() { return engine_; }
    ShellKeyPath& shellPath() { return shell_; }
    // Screen bounds for caret sanity checks; the X screen's size in practice.
    Rect screen{0, 0, 16384, 16384};

    // EngineListener
    bool processKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    bool keyMustWait(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    bool keyCommitBlocked(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    bool keysMayPassAtOnce() override { return field_.profile().keys == KeyPath::passed; }
    void passedKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    bool releaseIsOurs(std::uint32_t evdevCode) override {
        return swallowed_.contains(evdevCode) || forwarded_.contains(evdevCode);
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
    bool wantsSurroundingText() override;
    void focusOut() override;
    void reset() override;
    void contentType(std::uint32_t purpose, std::uint32_t hints) override;
    void engineObjectCreated() override;
    void surroundingText(std::string_view text, std::uint32_t cursor, std::uint32_t anchor) override;
    void cursorLocation(const Rect& rect) override;
    void disabled() override;

    // The inserter's commit of `text`.
    void commit(std::string_view text);
    // The inserter inserted text some other way: the client's next text change is ours.
    void noteCommit(std::string_view text = {});
    // Whether the field shows our ghost as its preedit now (the ghost renderer says).
    void noteGhostPreedit(bool shown) {
        // A ghost that comes by itself, not one typed through or left of an
        // accept within the answer to a key pressed while a ghost stood.
        if (shown && !ghostPreedit_ && !(handlingKey_ && ghostAtKey_)) {
            ghostCame_ = clock();
            ghostNew_ = true;
        }
        ghostPreedit_ = shown;
        updateTabWatch();
    }
    // The ghost preedit is in the field now.
    void ghostPreeditDrawn();
    // Whether the field is asked for its text now and then while our ghost
    // shows: a GTK 4 client that sends no caret (its IBus module on Wayland)
    // tells of a Tab its view took for itself in no other way.
    bool watchesForTakenTab() const;

    // The longest a Return typed before the tree said whether the field has
    // several lines waits for it.
    static constexpr std::chrono::milliseconds longestLineBreakWait{500};

    // The caret from the IBus cursor location, when this client's report is usable.
    std::optional<Rect> cursorCaret() const;

    // Changes whenever the focus enters or leaves a field.
    std::uint64_t focusGeneration() const { return focusGeneration_; }

    // A client applies what was sent to it within this long, where its text
    // shows no change (Qt).
    static constexpr std::chrono::milliseconds clientShowsWithin{100};

    // How often watchesForTakenTab() asks.
    static constexpr std::chrono::milliseconds tabWatchInterval{100};
    // No one answers a ghost sooner than this after it came: blanks the
    // client reports sooner were typed before it.
    static constexpr std::chrono::milliseconds tabReactionTime{100};
    // The clock of the Tab bookkeeping; tests set their own.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };

private:
    void enterField(std::string_view clientName, std::string_view contextPath);
    void leaveField();
    // The engine-commits path (GTK 4): a passed key the engine types or
    // deletes itself, swallowing it; false leaves it to the client.
    bool engineEdits(const KeyPress& press, std::uint32_t keysym, std::uint32_t state);
    // The in-order path (Qt): a typed character the engine forwards, swallowing it.
    bool forwardsTypedCharacter(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode,
                                std::uint32_t state);
    // Forwards a plain editing key of the client's own (BackSpace, Return,
    // arrows…), swallowing it.
    bool forwardsKey(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state);
    static bool forwardable(const ClassifiedKey& key, std::uint32_t keysym, std::uint32_t state);
    // A key waits for the client to show what was sent before it.
    bool passWaitsForClient(std::uint32_t keysym, std::uint32_t state) const;
    // Evdev codes whose press was forwarded: their release is forwarded too.
    std::unordered_set<std::uint32_t> forwarded_;
    // When a key last passed to Qt that its text has not shown yet.
    std::optional<std::chrono::steady_clock::time_point> passedAt_;
    // A key in a secret field: never the pipeline's; a typed character is
    // committed where passing it could reorder it (GTK 4).
    bool commitsSecretCharacter(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state);
    // Characters committed into a secret field since its focus that are
    // still right before its caret, with nothing selected: as many
    // BackSpaces are the engine's to apply (only this count is kept, never
    // the field's text).
    std::uint32_t secretTypedBeforeCaret_ = 0;
    // Likewise before the field was known to be secret: the characters
    // committed since its focus or the last key of unknown effect; none once
    // handed on to the count above.
    std::optional<std::uint32_t> typedBeforeMask_;
    // The keys of a field that may still turn out secret, kept from the
    // pipeline; settleKeptApart() hands them on once the field is known to
    // hold no secret, and drops them once it is known to hold one.
    void keepApart(const KeyPress& press);
    void settleKeptApart();
    std::vector<KeyPress> keptApart_;
    // A key that surely leaves the field's text and caret as they are.
    bool keyChangesNothing(const ClassifiedKey& key, std::uint32_t keysym, std::uint32_t state) const;
    // A passed Return or Tab that the engine types itself.
    bool typesLineBreakOrTab(std::uint32_t keysym, std::uint32_t state) const;
    static bool isLineBreakOrTab(std::uint32_t keysym, std::uint32_t state);
    bool lineBreakWaitsForLines(std::uint32_t keysym, std::uint32_t state) const;
    // Whether the field holds several lines: the tree's word, else what it
    // said when this field's input context had the focus before.
    std::optional<bool> fieldLines() const;
    mutable std::unordered_map<std::string, bool> linesByContext_;
    std::optional<std::chrono::steady_clock::time_point> lineBreakWaitSince_;
    // A passed BackSpace that the engine applies itself, where its effect is
    // sure: one plain character before a caret with no selection.
    bool deletesByEngine(const KeyPress& press, std::uint32_t keysym, std::uint32_t state) const;
    void noteEdit(EditTracker::Edit edit) {
        if (!field_.hasField()) return;
        edits_.note(std::move(edit));
        sentAt_ = clock();
    }
    bool recoverTakenTab(const FieldText& now);
    // Starts or stops the timer behind watchesForTakenTab().
    void updateTabWatch();
    static int tabWatchTick(void* self);
    unsigned tabWatchSource_ = 0;  // the GLib timer
    int tabWatchTicks_ = 0;

    EngineActions& engine_;
    FieldState field_;
    std::string lastClientName_;
    EditTracker edits_;
    ShellKeyPath shell_;
    ComposeSequence compose_;  // the engine-commits path's
    // Evdev codes whose press was swallowed; their release is swallowed too.
    std::unordered_set<std::uint32_t> swallowed_;
    // A key press or a commit since the last surrounding text, or an edit of
    // ours the client has not reported yet.
    bool expectTextChange_ = false;
    // Keys passed to a client that reports its text after each key it applied
    // (Qt), whose report has not come yet: without IBUS_ENABLE_SYNC_MODE Qt
    // applies a key once our answer is back, by then the next keys are answered.
    std::uint32_t keysUnreported_ = 0;
    // A key the client handled itself whose effect no text has shown yet.
    bool passedKeyUnseen_ = false;
    // When an edit of ours or a passed key was last sent to the client.
    std::chrono::steady_clock::time_point sentAt_{};
    // When the ghost in the field came, and whether the client has been asked
    // for its text since.
    std::chrono::steady_clock::time_point ghostCame_{};
    bool ghostNew_ = false;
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
