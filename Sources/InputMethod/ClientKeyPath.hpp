#pragma once

// How a client's typed keys reach its text: the field's state as the session
// keeps it, what a client's key path asks of the session, and the path
// itself, one class for each way a client applies keys (its profile's
// `KeyPath`). The session picks the path as a field is entered.

#include "InputMethod/EditTracker.hpp"
#include "InputMethod/FieldRules.hpp"
#include "InputMethod/FieldText.hpp"
#include "InputMethod/ImeEngine.hpp"
#include "InputMethod/KeyClassification.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
    // The caret from the IBus cursor location, when this client's report is usable.
    std::optional<Rect> caret(const Rect& screen) const {
        if (!cursorLocation) return std::nullopt;
        return caretFromCursorLocation(kind, *cursorLocation, screen);
    }
    // Not known yet not to be secret: where only the text can tell, no text
    // yet, or an empty one (a hidden entry's is, until its first key).
    // Typing that bypassed the input method: a secret field, its text dropped.
    void bypass() {
        bypassed = true;
        surrounding = {};
        haveSurroundingText = false;
    }
    bool mayBeSecret() const {
        return isSecure() || (profile().secretShownByTextAlone && (!haveSurroundingText || surrounding.text.empty()));
    }
};

struct KeyPress {
    ClassifiedKey key;
    std::uint64_t modifiers = 0;  // EventFlags bits
    std::int64_t keyCode = -1;    // stored (positional) key code, -1 when the table does not know the key
};

// The keys of a field that may still turn out secret, kept from the
// pipeline: handed on once the field is known to hold no secret, dropped
// once it is known to hold one.
class KeptApartKeys {
public:
    void keep(const KeyPress& press);
    void clear() { keys_.clear(); }
    // The keys to hand on now, as the field's state says.
    std::vector<KeyPress> settle(const FieldState& field);

private:
    std::vector<KeyPress> keys_;
};

// The modifiers that make a key something other than its plain self (Caps
// Lock and Num Lock do not).
inline constexpr std::uint32_t textModifiers = ModifierState::shift | ModifierState::control | ModifierState::mod1 |
                                               ModifierState::mod4 | ModifierState::mod5 | ModifierState::super |
                                               ModifierState::hyper | ModifierState::meta;
inline constexpr std::uint32_t tabKeysym = 0xff09, backSpaceKeysym = 0xff08;

// A key as the engine was asked about it.
ClassifiedKey classifiedKey(std::uint32_t keysym, std::uint32_t state);

// What a key path asks of the session it serves.
class KeyPathHost {
public:
    virtual const FieldState& field() const = 0;
    // The session's clock (tests set their own).
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Whether a pipeline listens to the field's keys.
    virtual bool pipelineListens() const = 0;
    // Hands the pipeline a key pressed while the ghost stood: true when it took it.
    virtual bool pipelineTakes(const KeyPress& press) = 0;
    // Whether the pipeline may take the key (one of its shortcuts).
    virtual bool keyMayBeTaken(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) const = 0;
    // Whether the tree can tell if the field holds several lines, and what it said (none yet).
    virtual bool linesKnowable() const = 0;
    virtual std::optional<bool> linesTold() const = 0;
    // The focused input context (the daemon's object path; empty when not told).
    virtual const std::string& focusContext() const = 0;
    // Whether our ghost is the field's preedit now, and whether a key is being answered.
    virtual bool ghostShown() const = 0;
    virtual bool answeringKey() const = 0;

protected:
    ~KeyPathHost() = default;
};

// A client whose keys the pipeline does not take are passed, and land in
// order (GTK 3, XIM, every client with no path of its own): the defaults.
class ClientKeyPath {
public:
    virtual ~ClientKeyPath() = default;

    // Entering any field, every path starts afresh (the session's choice of
    // path is the entered field's); leaving the field, the chosen one.
    virtual void enterField() {}
    virtual void leaveField() {}
    // Keys, in the order the session sees them: a release (whatever path it
    // was pressed on); a press in the field; one in a secret field (or one
    // not known yet not to be), true swallowing it; before the pipeline is
    // asked about one; after it, `taken` whether it took the key, true
    // swallowing it; and the client handling it itself.
    virtual void keyReleased(std::uint32_t /*keysym*/, std::uint32_t /*evdevCode*/, std::uint32_t /*state*/) {}
    virtual bool releaseIsOurs(std::uint32_t /*evdevCode*/) const { return false; }
    virtual void keyArrived() {}
    virtual bool secretKey(std::uint32_t /*keysym*/, std::uint32_t /*evdevCode*/, std::uint32_t /*state*/) {
        return false;
    }
    virtual void prepareKey(KeyPress& /*press*/, std::uint32_t /*keysym*/, std::uint32_t /*state*/) {}
    virtual bool answerKey(const KeyPress& /*press*/, std::uint32_t /*keysym*/, std::uint32_t /*evdevCode*/,
                           std::uint32_t /*state*/, bool taken) {
        return taken;
    }
    virtual void keyPassed() {}
    // Whether a key is held by the engine until the client has caught up,
    // and whether, answered now, it could not be committed.
    virtual bool mustWait(std::uint32_t /*keysym*/, std::uint32_t /*evdevCode*/, std::uint32_t /*state*/) {
        return false;
    }
    virtual bool commitBlocked(std::uint32_t /*keysym*/, std::uint32_t /*evdevCode*/, std::uint32_t /*state*/) {
        return false;
    }
    virtual bool keysMayPassAtOnce() const { return true; }

    // The pipeline's commit (or insertion some other way) of `text`.
    virtual void noteCommit(std::string_view /*text*/) {}
    // A reset: a click or an edit of the client's own.
    virtual void reset() {}
    // The client's text, of a field not secret: the session's field still
    // holds the one before.
    enum class Report {
        carryOn,
        tabTaken,  // a Tab the client took for itself was taken back: the text stays as it was
        bypassed,  // typing that bypassed the input method: a secret field
    };
    virtual Report noteReport(const FieldText& /*now*/) { return Report::carryOn; }
    // A text of a secret field, dropped unread.
    virtual void secretReport() {}
    // The field turned out secret: what was committed meanwhile is no edit to follow.
    virtual void forgetEdits() {}
    // The client's caret report changed.
    virtual void caretMoved() {}
    // The ghost preedit went or came (`came`: by itself, not within the answer
    // to a key pressed while a ghost stood), and was drawn.
    virtual void ghostChanged(bool /*came*/) {}
    virtual void ghostDrawn() {}
    virtual bool watchesForTakenTab() const { return false; }
};

// A path where the engine types into the field itself and follows its edits
// in the client's late reports (GTK 4's, Qt's).
class EditingKeyPath : public ClientKeyPath {
public:
    EditingKeyPath(EngineActions& engine, KeyPathHost& host) : engine_(engine), host_(host) {}

    void enterField() override;
    void leaveField() override;
    void keyArrived() override { expectTextChange_ = true; }
    bool secretKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    void keyPassed() override;
    bool keysMayPassAtOnce() const override { return false; }
    void noteCommit(std::string_view text) override;
    void reset() override;
    void forgetEdits() override { edits_.forget(); }

protected:
    // Follows the client's text `now` with our edits; `settled` as the tracker says.
    EditTracker::Settled settle(const FieldText& now);
    void noteEdit(EditTracker::Edit edit);

    EngineActions& engine_;
    KeyPathHost& host_;
    EditTracker edits_;
    ComposeSequence compose_;
    // A key press or a commit since the last surrounding text, or an edit of
    // ours the client has not reported yet.
    bool expectTextChange_ = false;
    // A key the client handled itself whose effect no text has shown yet.
    bool passedKeyUnseen_ = false;
    // When an edit of ours or a passed key was last sent to the client.
    std::chrono::steady_clock::time_point sentAt_{};
    // Characters committed into a secret field since its focus that are
    // still right before its caret, with nothing selected: as many
    // BackSpaces are the engine's to apply (only this count is kept, never
    // the field's text).
    std::uint32_t secretTypedBeforeCaret_ = 0;
    static constexpr std::uint32_t mostSecretCounted = 1024;
};

}  // namespace murvel::InputMethod
