#pragma once

// GNOME Shell's input method ("gnome-shell"), which relays every Wayland
// text-input client to IBus: which typed characters the engine commits, and
// how, beside the keys it passes and the engine holds back.
//
// GNOME Shell hands a passed key to its client only once our answer is back,
// and the client reads the key with the modifiers held by then: a Shift let
// go and the next key pressed meanwhile turn "I" into "i". The keysym the
// shell asked about was read as typed, so the character it names, committed,
// is exact. But the client applies commits in batches and keeps only the last
// of a batch, and a commit can overtake a passed key still on its way there.
// So a character is committed only while nothing else is on its way, never
// within a frame of the last commit, and passed otherwise: passed keys keep
// their order, also behind a commit. This holds in every field, a secret one
// and one whose purpose and text have not come yet included: committing a
// character hands the client what was typed and keeps nothing of it.

#include "InputMethod/ClientKeyPath.hpp"
#include "InputMethod/ImeEngine.hpp"
#include "InputMethod/KeyClassification.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace murvel::InputMethod {

class ShellKeyPath {
public:
    explicit ShellKeyPath(EngineActions& engine) : engine_(engine) {}

    // The clock of the bookkeeping; tests set their own.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    // After this long with no key and no text from the client, whatever was
    // on its way there has arrived.
    static constexpr std::chrono::milliseconds settleTime{500};
    // Commits closer together than this can reach the client in one frame,
    // of which it keeps only the last.
    static constexpr std::chrono::milliseconds commitSpacing{20};
    // A busy client reads a commit as soon as it comes, ahead of the keys it
    // has not handled yet, and keeps only the last of commits it has not
    // handled yet: a client that reports its text has handled what was sent
    // to it once its report shows it, or, at the latest, this long after.
    // Kept under a keyboard's repeat delay (GNOME's is 500 ms): a key held
    // longer comes out visibly late, and one released meanwhile can repeat.
    static constexpr std::chrono::milliseconds clientHandlesWithin{400};

    // A field was entered.
    void enterField();
    // A secret field's characters are committed but not kept to be found in
    // its reports (it sends them masked, or not at all): what it sends after
    // one shows whatever was on its way, more waits for a pause.
    void keepNoText(bool secret) {
        if (secret) typed_.clear();
        keepsNoText_ = secret;
    }
    // Whether a typed key is better held (ImeEngine holds it) until what is
    // on its way has arrived: then it can still be committed.
    // `mayCommit`: a key the pipeline may take to commit (an accept shortcut)
    // waits as a character does.
    bool mustWait(const ClassifiedKey& key, std::uint32_t evdevCode, bool mayCommit = false) const;
    // Whether a typed character, answered now, would have to pass: right
    // behind a commit (a frame later it can be committed, however long it
    // waited; passed, it would take the Shift held as it lands).
    bool commitBlocked(const ClassifiedKey& key, std::uint32_t evdevCode, bool mayCommit = false) const;
    // A press the pipeline let through: true when the engine committed its
    // character (now, or with the held keys answered with it). `changesNothing`:
    // the key leaves the field as it is (Escape; BackSpace at the start of a
    // whole text): the daemon sends no unchanged text, so no report would
    // ever show it arrived.
    bool commitsKey(const ClassifiedKey& key, std::uint32_t keysym, std::uint32_t evdevCode,
                    bool changesNothing = false);
    // Nothing sent to the field is still on its way.
    bool quiet() const { return onItsWay_ == 0 || clock() - lastActivity_ >= settleTime; }
    void keyAnswered() { overdue_ = false; }
    void keyReleased(std::uint32_t evdevCode) {
        if (heldCode_ == evdevCode) heldCode_ = 0;
    }
    // Around the held keys answered together, and before one that waited its longest.
    void heldKeysBegin() {
        batching_ = true;
        runBroken_ = false;
    }
    void heldKeysEnd() {
        flush();
        batching_ = false;
    }
    void heldKeyOverdue() { overdue_ = true; }
    // A key of unknown effect among them sent the characters before it: those
    // behind it can join no commit now, and passed they would take the Shift
    // held as they land. They wait, to be committed a frame later.
    bool heldRunBroken() const { return runBroken_; }
    // Sends the held keys' characters gathered so far, as one commit.
    void flush();
    // The held keys' characters gathered so far, for a commit of the
    // pipeline's own to send ahead of its text: one commit for both.
    std::string takeBatch() { return std::exchange(batch_, {}); }
    // A key whose effect on the text is not known.
    void noteBlindChange();
    // The pipeline committed (or inserted some other way).
    void noteOwnCommit();
    // The client's text before its caret; `changed`: it differs from the
    // last one (a report sent again, after a preedit change of ours, shows
    // nothing that was on its way).
    void noteReport(std::string_view text, std::uint32_t cursor, bool changed);
    // The client's caret moved, where it reports the caret of its current
    // text (Writer, which sends no text for a space it ends a paragraph with):
    // a single thing on its way has arrived.
    void noteCurrentCaretMoved();

private:
    void commit(const std::string& text);
    // After a pause, whatever was on its way has arrived.
    void settle(std::chrono::steady_clock::time_point now);
    // What was sent may still wait in the client, which would apply a
    // commit sent now before it, or instead of it.
    bool unshownMayWait(std::chrono::steady_clock::time_point now) const;
    void beginBlindChange();
    void shownAll();

    EngineActions& engine_;
    // What is on its way to the client since the client last showed all of
    // it: how many keys and commits, and the characters among them since the
    // last one whose effect is not known.
    int onItsWay_ = 0;
    std::string typed_;
    // Before the keys of unknown effect sent last: the characters typed
    // before them, and how much was on its way up to those.
    std::string typedBefore_;
    int onItsWayBefore_ = 0;
    // Sent to the field the focus left, not shown yet.
    bool leftUnshown_ = false;
    // When a key was last passed or a commit sent, and whether the field's
    // client reports its text.
    std::chrono::steady_clock::time_point lastSent_{};
    bool clientReports_ = false;
    std::chrono::steady_clock::time_point lastActivity_{};
    std::chrono::steady_clock::time_point lastCommit_{};
    // The key held down (its repeats come as presses) and whether its press was committed.
    std::uint32_t heldCode_ = 0;
    bool heldCommitted_ = false;
    ComposeSequence compose_;
    bool batching_ = false;
    bool runBroken_ = false;
    bool overdue_ = false;
    bool keepsNoText_ = false;
    std::string batch_;
};

// The session's side of GNOME Shell's path: the field's keys and reports
// handed to the ShellKeyPath above.
class ShellFieldPath final : public ClientKeyPath {
public:
    ShellFieldPath(ShellKeyPath& keys, KeyPathHost& host) : keys_(keys), host_(host) {}

    void enterField() override { keys_.enterField(); }
    void keyReleased(std::uint32_t /*keysym*/, std::uint32_t evdevCode, std::uint32_t /*state*/) override {
        keys_.keyReleased(evdevCode);
    }
    bool secretKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    bool answerKey(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state,
                   bool taken) override;
    bool mustWait(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    bool commitBlocked(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    bool keysMayPassAtOnce() const override { return false; }
    void noteCommit(std::string_view /*text*/) override { keys_.noteOwnCommit(); }
    Report noteReport(const FieldText& now) override;
    // The daemon sends only a text that differs from the last: one change
    // at least has arrived, whatever it was.
    void secretReport() override { keys_.noteReport({}, 0, true); }

private:
    // A key that surely leaves the field's text and caret as they are.
    bool keyChangesNothing(const ClassifiedKey& key, std::uint32_t keysym, std::uint32_t state) const;

    ShellKeyPath& keys_;
    KeyPathHost& host_;
};

}  // namespace murvel::InputMethod
