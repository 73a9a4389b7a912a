#pragma once

// The state of the field the input method is attached to, kept from what the
// daemon reports, and the pipeline's key and focus sources built on it.

#include "InputMethod/FieldRules.hpp"
#include "InputMethod/ImeEngine.hpp"
#include "InputMethod/KeyClassification.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

namespace murvel::InputMethod {

struct FieldState {
    std::string clientName;  // empty while no field has focus
    ClientKind kind = ClientKind::none;
    std::uint32_t purpose = 0;  // FREE_FORM until told otherwise
    std::uint32_t hints = 0;
    std::string surroundingText;  // UTF-8, as the client last sent it
    std::uint32_t cursor = 0;     // scalars into surroundingText
    std::uint32_t anchor = 0;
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
    // Password purpose or masked text; AT-SPI's role is checked by the capture.
    bool isSecure() const;
};

struct KeyPress {
    ClassifiedKey key;
    std::uint64_t modifiers = 0;  // EventFlags bits
    std::int64_t keyCode = -1;    // stored (positional) key code, -1 when the table does not know the key
};

class ImeSession final : public EngineListener {
public:
    explicit ImeSession(EngineHandle& engine) : engine_(engine) {}
    ~ImeSession() override;
    ImeSession(const ImeSession&) = delete;
    ImeSession& operator=(const ImeSession&) = delete;

    // True swallows the key. Not consulted for modifier keys alone, for keys in
    // secure fields or while no field has focus.
    std::function<bool(const KeyPress&)> onKey;
    std::function<void()> onFocusChanged;
    std::function<void()> onCaretMoved;

    const FieldState& field() const { return field_; }
    EngineHandle& engine() { return engine_; }
    // Screen bounds for caret sanity checks; the X screen's size in practice.
    Rect screen{0, 0, 16384, 16384};

    // EngineListener
    bool processKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    // On GNOME Shell's path a typed character waits while something else is
    // on its way to the client: then it can still be committed.
    bool keyMustWait(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    // GTK 3's IBus module (and Qt's) hand a key the engine passes straight
    // to the widget, which composes nothing: the engine composes for them.
    bool engineComposes() override {
        return field_.kind == ClientKind::gtk3 || field_.kind == ClientKind::qt || field_.kind == ClientKind::other;
    }
    // Held characters answered together go to the client as one commit.
    void heldKeysBegin() override { batching_ = true; }
    void heldKeysEnd() override {
        flushShellBatch();
        batching_ = false;
    }
    void heldKeyOverdue() override { overdue_ = true; }
    void focusIn(std::string_view clientName) override;
    void focusOut() override;
    void reset() override;
    void contentType(std::uint32_t purpose, std::uint32_t hints) override;
    void surroundingText(std::string_view text, std::uint32_t cursor, std::uint32_t anchor) override;
    void cursorLocation(const Rect& rect) override;
    void disabled() override;

    // The inserter committed `text` (empty: inserted some other way): the
    // client's next text change is ours.
    void noteCommit(std::string_view text = {}) {
        flushShellBatch();  // typed before the text committed now
        expectTextChange_ = true;
        ghostPreedit_ = false;  // the commit took the preedit down
        if (!text.empty()) noteEdit(Edit{0, std::string(text)});
        noteShellBlindChange();
        updateTabWatch();
    }
    // Whether the field shows our ghost as its preedit now (the ghost renderer says).
    void noteGhostPreedit(bool shown) {
        ghostPreedit_ = shown;
        updateTabWatch();
    }
    // Whether the field is asked for its text now and then while our ghost
    // shows: a GTK 4 client that sends no caret (its IBus module on Wayland)
    // tells of a Tab its view took for itself in no other way.
    bool watchesForTakenTab() const;

    // The caret from the IBus cursor location, when this client's report is usable.
    std::optional<Rect> cursorCaret() const;

    // Changes whenever the focus enters or leaves a field.
    std::uint64_t focusGeneration() const { return focusGeneration_; }

    // The clock of the shell path's bookkeeping; tests set their own.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    // After this long with no key and no text from the client, whatever was
    // on its way there has arrived.
    static constexpr std::chrono::milliseconds shellSettleTime{500};
    // How often watchesForTakenTab() asks.
    static constexpr std::chrono::milliseconds tabWatchInterval{100};

private:
    // An edit of ours sent to the client: `erase` scalars before the caret
    // deleted (no selection then), or `text` put in place of the selection.
    struct Edit {
        std::uint32_t erase = 0;
        std::string text;
    };
    struct TextState {
        std::string text;
        std::uint32_t cursor = 0, anchor = 0;
        bool operator==(const TextState&) const = default;
    };
    static void apply(TextState& state, const Edit& edit);
    void noteEdit(Edit edit);
    // The field as it will be once the client has applied every edit of ours
    // it has not reported yet.
    TextState expectedText() const;
    enum class Settled { unchanged, ours, other };
    // Drops the edits the client's text now shows applied.
    Settled settleEdits(std::string_view text, std::uint32_t cursor, std::uint32_t anchor);
    void forgetEdits();
    // How far the search for our edits in a text of the client's own making
    // looks (where a run may begin, and how long it may be), and after how
    // many texts none of them explains they count as lost.
    static constexpr std::size_t maxEditsBehindText = 32;
    static constexpr int maxUnexplainedTexts = 4;

    void enterField(std::string_view clientName);
    // A passed character key that the engine commits itself (GTK 4).
    bool typesByCommit(const KeyPress& press, std::uint32_t keysym);
    // A passed BackSpace that the engine applies itself (GTK 4), where its
    // effect is sure: one plain character before a caret with no selection.
    bool deletesByEngine(const KeyPress& press, std::uint32_t keysym, std::uint32_t state) const;
    std::string lastClientName_;
    void leaveField();
    bool recoverTakenTab(std::string_view text, std::uint32_t cursor, std::uint32_t anchor);
    // Starts or stops the timer behind watchesForTakenTab().
    void updateTabWatch();
    static int tabWatchTick(void* self);
    unsigned tabWatchSource_ = 0;  // the GLib timer
    int tabWatchTicks_ = 0;
    // GNOME Shell's path: whether a typed character is committed (now or with
    // the held keys answered with it) rather than passed.
    bool commitsOnShellPath(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode);
    void shellCommit(const std::string& text);
    void flushShellBatch();
    bool batching_ = false;
    bool overdue_ = false;
    std::string batch_;
    // A key or commit whose effect on the text is not known.
    void noteShellBlindChange();
    void noteShellReport(std::string_view text, std::uint32_t cursor);

    // What GNOME Shell's path has on its way to the client since the client
    // last showed all of it: how many keys and commits, and the characters
    // among them since the last one whose effect is not known.
    struct ShellFlow {
        int onItsWay = 0;
        std::string typed;
        std::chrono::steady_clock::time_point lastActivity{};
        // The key held down (its repeats come as presses) and whether its press was committed.
        std::uint32_t heldCode = 0;
        bool heldCommitted = false;
    };
    ShellFlow shellFlow_;
    // After a pause, whatever was on its way has arrived.
    void settleShellFlow(std::chrono::steady_clock::time_point now);

    EngineHandle& engine_;
    FieldState field_;
    // Evdev codes whose press was swallowed; their release is swallowed too.
    std::unordered_set<std::uint32_t> swallowed_;
    // A key press or a commit since the last surrounding text, or an edit of
    // ours the client has not reported yet.
    bool expectTextChange_ = false;
    // Our edits whose effect the client's text does not show yet, oldest
    // first. Typing fast, several are in flight at once, and the client's
    // text catches up one edit at a time.
    std::deque<Edit> unseenEdits_;
    // Whether the client's last text came before all of unseenEdits_ (after a
    // text of its own making, any first of them may show in it already).
    bool editsFollowText_ = true;
    int unexplainedTexts_ = 0;
    // Whether the field surely has no selection: GTK 4's IBus module reports
    // an entry's selection anchor as the caret, so after a focus, a reset or a
    // key the client handled itself a selection may stand unseen; one of our
    // commits replaces it.
    bool surelyNoSelection_ = false;
    // True while a key is being answered.
    bool handlingKey_ = false;
    bool ghostPreedit_ = false;
    std::uint64_t focusGeneration_ = 0;
    int composeKeysLeft_ = 0;  // keys of a compose sequence still to pass
};

}  // namespace murvel::InputMethod
