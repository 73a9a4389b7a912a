// The key path end to end at unit level: the real session, ghost renderer,
// field reader, inserter and coordinator, against a model of each kind of
// client as it behaves typed into fast (reports late, before each key or
// batched; passed keys landing late; commits of one frame collapsing; a view
// that takes Tab for itself), with ghosts that appear in the pauses. Whatever
// the timing, the field must end holding what was typed plus what a shortcut
// accepted of a ghost the user could see when pressing it.

#include "InputMethod/ImeFieldReader.hpp"
#include "InputMethod/ImeGhostRenderer.hpp"
#include "InputMethod/ImeTextInserter.hpp"
#include "InputMethod/InputMethodService.hpp"
#include "MurvelCore/FieldClassification.hpp"
#include "MurvelAppCoreTests/CoordinatorHarness.hpp"
#include "Support/FakeAccessibleTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace murvel::InputMethod {
namespace {

using testing::HeldRunner;
using testing::RecordingOverlay;
using testing::ScriptedPredictor;

// How a kind of client treats the engine, in virtual milliseconds.
struct ClientModel {
    const char* name;
    const char* clientName;
    bool overlay = false;          // an overlay window can be drawn (X11)
    int passedLag = 2;             // from the engine's answer until a passed key lands
    int reportLag = 2;             // from a change until the engine hears of it
    bool reportsAfterChange = true;
    bool reportsBeforeKey = false;  // GTK's IBus modules send their text with each key
    bool reportsOnPreedit = false;  // the text is sent again after any preedit change (else only when shown anew)
    int commitFrame = 0;            // commits within one frame: the client keeps the last
    bool viewTakesTab = false;      // GtkSourceView indents before the input method sees Tab
    bool holdsKeys = false;         // the engine holds keys the session says must wait (ImeEngine)
    bool shiftAtDelivery = false;   // a passed letter takes the Shift held as it lands, not as it was typed
    bool sendsCaret = true;         // a cursor location in screen coordinates with each report
    bool caretOnChange = false;     // a cursor location after each change of the text (GTK 4 on X11)
    int treeLate = 0;               // from a focus until the tree tells whether the field has several lines
    // Qt's IBus plugin: every other key's answer comes back this late and is
    // applied through the client's event queue, in order with the engine's
    // signals (commits, forwarded keys); the others' answers are back as it
    // looks, right after asking, and a passed one goes to the window system's
    // queue, which runs before that event queue or, every other time, after
    // twice this long.
    int slowAnswer = 0;
    // Gecko: a key pressed while the answer to an earlier one is this late
    // is lost, and never reaches the engine.
    int dropsBehindLateAnswer = 0;
};

const ClientModel models[] = {
    {.name = "GTK 3", .clientName = "gtk3-im:gedit", .reportLag = 3, .reportsOnPreedit = true},
    {.name = "GTK 4 text view",
     .clientName = "gtk4-im:murvel-gtk4-window",
     .passedLag = 15,
     .reportLag = 1,
     .reportsAfterChange = false,
     .reportsBeforeKey = true,
     .sendsCaret = false},
    // A newly opened window's tree can answer long after its first keys.
    {.name = "GTK 4 text view, its tree late",
     .clientName = "gtk4-im:murvel-gtk4-window",
     .passedLag = 40,
     .reportLag = 1,
     .reportsAfterChange = false,
     .reportsBeforeKey = true,
     .holdsKeys = true,
     .sendsCaret = false,
     .treeLate = 400},
    {.name = "GTK 4 source view",
     .clientName = "gtk4-im:gnome-text-editor",
     .passedLag = 15,
     .reportLag = 1,
     .reportsAfterChange = false,
     .reportsBeforeKey = true,
     .viewTakesTab = true,
     .sendsCaret = false},
    // On X11 GTK 4 tells of every caret move (in coordinates of no use), so
    // the text is asked for only when the caret moves by itself.
    {.name = "GTK 4 source view on X11",
     .clientName = "gtk4-im:gnome-text-editor",
     .passedLag = 15,
     .reportLag = 1,
     .reportsAfterChange = false,
     .reportsBeforeKey = true,
     .viewTakesTab = true,
     .sendsCaret = false,
     .caretOnChange = true},
    // Firefox puts a passed key back in GTK's queue, behind what comes
    // meanwhile: a commit sent after it lands first.
    {.name = "Firefox on X11, its passed keys behind commits",
     .clientName = "gtk3-im:firefox-esr",
     .passedLag = 30,
     .reportLag = 3,
     .reportsBeforeKey = true,
     .holdsKeys = true,
     .dropsBehindLateAnswer = 40},
    {.name = "Qt on X11",
     .clientName = "QIBusInputContext",
     .overlay = true,
     .reportLag = 3,
     .holdsKeys = true,
     .slowAnswer = 20},
    {.name = "Qt on Wayland", .clientName = "QIBusInputContext", .reportLag = 3, .holdsKeys = true, .slowAnswer = 20},
    {.name = "GNOME Shell",
     .clientName = "gnome-shell",
     .passedLag = 20,
     .reportLag = 30,
     .reportsOnPreedit = true,
     .commitFrame = 16,
     .holdsKeys = true,
     .shiftAtDelivery = true},
    // Busy: its reports come later than the engine holds a key.
    {.name = "GNOME Shell, reporting late",
     .clientName = "gnome-shell",
     .passedLag = 20,
     .reportLag = 170,
     .reportsOnPreedit = true,
     .commitFrame = 16,
     .holdsKeys = true,
     .shiftAtDelivery = true},
    // Busy (Writer, Thunderbird on a loaded machine): a passed key waits in
    // the client's queue longer than the engine holds a key, a commit is
    // applied as soon as it is read, ahead of it, and of two commits it has
    // not handled yet only the last.
    {.name = "GNOME Shell, a busy client",
     .clientName = "gnome-shell",
     .passedLag = 230,
     .reportLag = 30,
     .reportsOnPreedit = true,
     .commitFrame = 120,
     .holdsKeys = true,
     .shiftAtDelivery = true},
};

// Scripts: characters are typed 15 ms apart (capitals with Shift held over
// the run); '\b' BackSpace, '\n' Return, '\t' Tab, '`' the key above Tab,
// '|' a pause of 300 ms, '~' one of 55 ms; '^' the focus goes out of the
// field and back in (nothing the field sent before is sent again), '#' it
// goes into a password field, which must see its keys and the pipeline none.
struct Script {
    const char* name;
    const char* keys;
};
const Script scripts[] = {
    {"a pause, then Tab", "See you tomo|\t"},
    {"a pause, then the key above Tab", "Please |`"},
    {"a space typed through the ghost, then Tab at once", "ab|c \t"},
    {"Tab before the ghost comes", "ab~\tc"},
    {"Tab before the ghost, then a capital", "ab~\tC"},
    {"Tab before the ghost, then Tab as it comes", "ab~\t\t"},
    {"Escape and Delete that change nothing, among characters", "d\x1b" "e|x\x7fy"},
    {"BackSpace and Return inside fast typing", "Wednesdz\bay|\nSEE YOU TOMORROW\b\bW|done"},
    {"corrections around ghosts", "tomo|\b\bmorrow| abc|\b\bcd|\n\nok"},
    {"a capital right after Return among held keys", "teh\b\bhe end.\nBest, Ada"},
    {"a capital first after the focus went out and back in", "See you|^Wednesday| ok|^ ^THEN"},
    {"a password field", "ab|#Secret PASS, Ok|"},
    {"BackSpace in a password field", "ab|#Secxy\b\bret PASz\bS, ok|"},
};

// The ghost the model answers for the text before the caret.
std::optional<Suggestion> ghostFor(const std::string& before) {
    static const std::pair<const char*, const char*> rules[] = {
        {"tomo", "rrow"}, {"Please ", "let me"}, {"ab", "c d"}, {"abc", " def"}, {"Wednesday", " morning"},
        {"TOMORROW", " then"}, {"morrow", " it is"}, {"tom", "orrow"},
        {"Thanks ", "for reaching out"}, {"Cheers ", "for now then"}, {"Cheers for ", "now then"},
    };
    for (const auto& [end, ghost] : rules)
        if (std::string_view(before).ends_with(end)) return testing::suggestion(ghost);
    return std::nullopt;
}

struct KeyStroke {
    std::uint32_t keysym, evdev;
    bool shifted = false;
};

KeyStroke strokeFor(char c) {
    static const std::map<char, std::uint32_t> letters = {
        {'a', 30}, {'b', 48}, {'c', 46}, {'d', 32}, {'e', 18}, {'f', 33}, {'g', 34}, {'h', 35}, {'i', 23},
        {'j', 36}, {'k', 37}, {'l', 38}, {'m', 50}, {'n', 49}, {'o', 24}, {'p', 25}, {'q', 16}, {'r', 19},
        {'s', 31}, {'t', 20}, {'u', 22}, {'v', 47}, {'w', 17}, {'x', 45}, {'y', 21}, {'z', 44}};
    switch (c) {
        case ' ': return {0x20, 57};
        case ',': return {0x2c, 51};
        case '.': return {0x2e, 52};
        case '\b': return {0xff08, 14};
        case '\n': return {0xff0d, 28};
        case '\t': return {0xff09, 15};
        case '`': return {0x60, 41};
        case '\x1b': return {0xff1b, 1};
        case '\x7f': return {0xffff, 111};
        default: break;
    }
    if (c >= 'A' && c <= 'Z') return {static_cast<std::uint32_t>(c), letters.at(static_cast<char>(c - 'A' + 'a')), true};
    return {static_cast<std::uint32_t>(c), letters.at(c)};
}

constexpr std::uint32_t shiftSym = 0xffe1, shiftCode = 42;

struct SessionKeys final : KeySource {
    Handler handler;
    void setHandler(Handler h) override { handler = std::move(h); }
    bool start() override { return true; }
    void stop() override {}
};

struct SessionFocus final : FocusSource {
    std::function<void()> focusChanged, caretMoved;
    void setCallbacks(std::function<void()> f, std::function<void()> c) override {
        focusChanged = std::move(f);
        caretMoved = std::move(c);
    }
    void start() override {}
    void stop() override {}
};

// The client, the daemon and the engine object around the session, on one
// virtual clock (the coordinator's loop).
class World final : public EngineActions {
public:
    explicit World(const ClientModel& model) : model_(model) {
        session.shellPath().clock = [this] { return loop->now(); };
        session.clock = [this] { return loop->now(); };
        ghost = std::make_shared<ImeGhostRenderer>(session, model.overlay ? overlay : nullptr);
        // The tree gives the field's frame (a GTK 4 caret has no other source).
        reader = std::make_shared<ImeFieldReader>(session, std::make_shared<InlineAccessibilityRunner>(desktop),
                                                  [] { return std::optional<Point>(Point{0, 0}); });
        inserter = std::make_shared<ImeTextInserter>(session);
        session.onKey = [this](const KeyPress& press) {
            if (secret_) ++secretKeysSeen;
            auto event = InputMethodService::keyEvent(press);
            return event && keys->handler && keys->handler(*event);
        };
        desktop->field->multiLine = true;  // text views, all of them
        // As the service tells it from the coordinator's shortcuts.
        session.mayBeTaken = [](std::uint32_t keysym, std::uint32_t, std::uint32_t state) {
            return !(state & ModifierState::release) && (keysym == 0xff09 || keysym == 0x60 || keysym == 0xff1b);
        };
        session.fieldIsMultiLine = [this]() -> std::optional<bool> {
            if (now() - focusedAt_ < model_.treeLate) return std::nullopt;
            return reader->fieldIsMultiLine();
        };
        session.onFocusChanged = [this] {
            reader->noteFocusChanged();
            if (focus->focusChanged) focus->focusChanged();
        };
        session.onCaretMoved = [this] {
            reader->noteCaretMoved();
            if (focus->caretMoved) focus->caretMoved();
        };
        CoordinatorAdapters adapters;
        adapters.loop = loop;
        adapters.keys = keys;
        adapters.focus = focus;
        adapters.fieldReader = reader;
        adapters.overlay = ghost;
        adapters.inserter = inserter;
        adapters.runner = runner;
        adapters.frontmostBundleID = [] { return std::optional<std::string>("org.example.Editor"); };
        MurvelSettings settings;
        auto predictor = std::make_shared<ScriptedPredictor>(
            [](const TextContext& context, const Predictor::PartialHandler&) { return ghostFor(context.textBeforeCursor); });
        coordinator = std::make_unique<Coordinator>(predictor, settings, settings.makePolicyStore(), std::move(adapters));
        coordinator->start();
        origin_ = loop->now();
        session.focusInContext(model.clientName, "/ic/1");
        report();
    }

    // Types the script; the text the user means to end with.
    std::string type(std::string_view script) {
        long t = 20;
        bool shift = false;
        for (std::size_t i = 0; i < script.size(); ++i) {
            const char c = script[i];
            if (c == '|' || c == '~') {
                t += c == '|' ? 300 : 55;
                continue;
            }
            if (c == '^' || c == '#') {
                at(t, [this, c] { moveFocus(c == '#'); });
                t += 5;
                continue;
            }
            const KeyStroke k = strokeFor(c);
            if (k.shifted != shift) {
                const std::uint32_t state = shift ? ModifierState::shift : 0;
                at(t, [this, state, shift] { userKey(shiftSym, shiftCode, shift ? state | ModifierState::release : 0); });
                shift = k.shifted;
                t += 5;
            }
            const std::uint32_t state = shift ? ModifierState::shift : 0;
            at(t, [this, k, state, c] {
                noteExpected(c);
                userKey(k.keysym, k.evdev, state);
            });
            at(t + 8, [this, k, state] { userKey(k.keysym, k.evdev, state | ModifierState::release); });
            t += 15;
        }
        if (shift) at(t, [this] { userKey(shiftSym, shiftCode, ModifierState::shift | ModifierState::release); });
        run(t + 1500);
        std::string expected;
        for (const std::string& piece : expected_) expected += piece;
        return expected;
    }

    const std::string& text() const { return text_.text; }
    // The ghost the user sees now.
    std::string visibleGhost() const { return model_.overlay && overlay->visible ? overlay->text : preedit_; }
    // Keys of the password field the pipeline was asked about.
    int secretKeysSeen = 0;

    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
    ImeSession session{*this};
    std::shared_ptr<RecordingOverlay> overlay = std::make_shared<RecordingOverlay>();
    std::shared_ptr<ImeGhostRenderer> ghost;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<ImeFieldReader> reader;
    std::shared_ptr<ImeTextInserter> inserter;
    std::shared_ptr<SessionKeys> keys = std::make_shared<SessionKeys>();
    std::shared_ptr<SessionFocus> focus = std::make_shared<SessionFocus>();
    std::shared_ptr<HeldRunner> runner = std::make_shared<HeldRunner>();
    std::unique_ptr<Coordinator> coordinator;

    // EngineActions: what the engine sends reaches the client at once.
    bool attached() const override { return true; }
    void showGhostPreedit(std::string_view text) override {
        preedit_ = std::string(text);
        if (model_.reportsOnPreedit) reportSoon();
    }
    void hidePreedit() override {
        if (preedit_.empty()) return;
        preedit_.clear();
        if (model_.reportsOnPreedit) reportSoon();
    }
    void refreshGhostPreedit() override {
        if (!preedit_.empty()) reportSoon();
    }
    void commit(std::string_view text) override {
        if (model_.slowAnswer) {
            queued([this, t = std::string(text)] { applyText(t); });
            return;
        }
        if (model_.commitFrame == 0) {
            applyText(std::string(text));
            if (model_.reportsBeforeKey) reportSoon();  // GTK 4 reports after each commit
            return;
        }
        // Commits that arrive in one frame: only the last is applied.
        if (!frameCommit_) {
            at(now() + model_.commitFrame, [this] {
                applyText(*frameCommit_);
                frameCommit_.reset();
            });
        }
        frameCommit_ = std::string(text);
    }
    void deleteSurroundingText(std::int32_t offset, std::uint32_t count) override {
        auto erase = [this, offset, count] {
            if (offset == -static_cast<std::int32_t>(count)) text_.eraseBeforeCaret(count);
            changed();
        };
        if (model_.slowAnswer) return queued(erase);
        erase();
    }
    void requestSurroundingText() override { reportSoon(); }
    // A forwarded key goes through the client's event queue, as a passed one does.
    void forwardKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override {
        if (model_.slowAnswer) return queued([this, keysym, evdevCode, state] { applyKey(keysym, evdevCode, state); });
        at(now() + model_.passedLag, [this, keysym, evdevCode, state] { applyKey(keysym, evdevCode, state); });
    }

private:
    long now() const { return std::chrono::duration_cast<std::chrono::milliseconds>(loop->now() - origin_).count(); }
    void at(long t, std::function<void()> f) { events_.emplace(t, std::move(f)); }
    // Through Qt's event queue, behind what waits there already (events at
    // one time run in the order they were added).
    void queued(std::function<void()> f) {
        queueReady_ = std::max(queueReady_, now() + std::max(1L, answerLag_));
        at(queueReady_, std::move(f));
    }

    // As the daemon moves the focus: the keys the engine holds are passed
    // (ImeEngine), the field's purpose and text are not sent again unless
    // they differ from the last ones sent.
    void moveFocus(bool intoSecret) {
        focusedAt_ = now();
        while (!held_.empty()) {
            const Held k = held_.front();
            held_.pop_front();
            // Passed as the focus goes: the application's own key.
            if (!(k.state & ModifierState::release) && (k.keysym == 0xff09 || k.keysym == 0x60) && !shortcuts_.empty())
                shortcuts_.pop_front();
            at(now() + model_.passedLag, [this, k] { applyKey(k.keysym, k.evdev, k.state); });
        }
        session.focusOut();
        session.focusInContext("fake", "/ic/0");
        // Another field has an input context of its own where the toolkit gives each one.
        session.focusInContext(model_.clientName, intoSecret ? "/ic/2" : "/ic/1");
        if (intoSecret) {
            secret_ = true;
            session.contentType(purposePassword, 0);
        }
    }

    void run(long until) {
        while (now() < until) {
            loop->advance(std::chrono::milliseconds(1));
            while (runner->runOne()) {
            }
            loop->runPending();
            while (!events_.empty() && events_.begin()->first <= now()) {
                auto f = std::move(events_.begin()->second);
                events_.erase(events_.begin());
                f();
            }
            if (!held_.empty() && now() % 10 == 0) answerHeld(false);
            // ImeSession's GLib timer, on this clock.
            if (now() % GtkFourKeyPath::tabWatchInterval.count() == 0 && session.watchesForTakenTab()) refreshGhostPreedit();
        }
    }

    // What the user means, as the key goes down: a shortcut takes a ghost
    // only when one could be seen then, and what it takes is that ghost as
    // the keys typed before the shortcut left it (held keys can still be on
    // their way to the coordinator).
    void noteExpected(char c) {
        const std::string visible = model_.overlay && overlay->visible ? overlay->text : preedit_;
        switch (c) {
            case '\b':
                if (!expected_.empty() && !expected_.back().empty()) expected_.back().pop_back();
                if (!expected_.empty() && expected_.back().empty()) expected_.pop_back();
                break;
            case '\t':
            case '`':
                expected_.emplace_back(1, c);
                // A Tab the view takes is taken back with the ghost as it stands.
                if (c == '\t' && model_.viewTakesTab) {
                    if (!visible.empty()) resolveShortcut(expected_.size() - 1, c);
                    break;
                }
                shortcuts_.push_back(visible.empty() ? std::nullopt : std::optional(expected_.size() - 1));
                break;
            case '\x1b':
            case '\x7f':  // typed at the end: nothing to delete
                break;
            default:
                expected_.emplace_back(1, c);
        }
    }
    // A shortcut key answered: it takes what is shown then, if it was
    // pressed while a ghost could be seen.
    void answeredShortcut(char c) {
        if (shortcuts_.empty()) return;
        const std::optional<std::size_t> pressed = shortcuts_.front();
        shortcuts_.pop_front();
        if (pressed) resolveShortcut(*pressed, c);
    }
    void resolveShortcut(std::size_t index, char c) {
        const std::string shown = ghost->shownText();
        std::string& piece = expected_[index];
        if (shown.empty()) return;
        Suggestion s;
        s.text = shown;
        piece = c == '\t' ? std::string(s.nextWordChunk()) : shown;
    }

    void userKey(std::uint32_t keysym, std::uint32_t evdev, std::uint32_t state) {
        const bool press = !(state & ModifierState::release);
        if (keysym == shiftSym) shiftHeld_ = press;
        if (model_.viewTakesTab && keysym == 0xff09) {
            if (press) applyKey(keysym, evdev, state);
            return;
        }
        if (press && model_.dropsBehindLateAnswer &&
            std::any_of(held_.begin(), held_.end(),
                        [&](const Held& k) { return now() - k.arrived >= model_.dropsBehindLateAnswer; })) {
            dropped_.insert(evdev);
            return;
        }
        if (!press && dropped_.erase(evdev)) return;
        if (model_.reportsBeforeKey && press) report();
        // As ImeEngine: the release of a key answered already (not a modifier's) waits for none held.
        const bool releaseOfAnswered = !press && keysym != shiftSym &&
                                       std::none_of(held_.begin(), held_.end(), [&](const Held& k) { return k.evdev == evdev; });
        if (model_.holdsKeys && !releaseOfAnswered && (!held_.empty() || session.keyMustWait(keysym, evdev, state))) {
            held_.push_back({keysym, evdev, state, now()});
            return;
        }
        answer(keysym, evdev, state);
    }

    void answer(std::uint32_t keysym, std::uint32_t evdev, std::uint32_t state, bool wasHeld = false) {
        if (!(state & ModifierState::release) && (keysym == 0xff09 || keysym == 0x60))
            answeredShortcut(keysym == 0x60 ? '`' : '\t');
        // A held key's answer is never back as Qt looks.
        answerLag_ = model_.slowAnswer && (wasHeld || (!(state & ModifierState::release) && ++answers_ % 2 == 1)) ? model_.slowAnswer : 0;
        const bool swallowed = session.processKey(keysym, evdev, state);
        const long lag = std::exchange(answerLag_, 0);
        if (swallowed) return;
        if (model_.slowAnswer) {
            if (lag == 0 && ++atOnce_ % 2 == 1) return applyKey(keysym, evdev, state);
            if (lag == 0) {
                at(now() + 2 * model_.slowAnswer, [this, keysym, evdev, state] { applyKey(keysym, evdev, state); });
                return;
            }
            answerLag_ = lag;
            queued([this, keysym, evdev, state] { applyKey(keysym, evdev, state); });
            answerLag_ = 0;
            return;
        }
        at(now() + model_.passedLag, [this, keysym, evdev, state] { applyKey(keysym, evdev, state); });
    }

    // As ImeEngine answers the keys it holds.
    void answerHeld(bool all) {
        if (held_.empty()) return;
        session.heldKeysBegin();
        while (!held_.empty()) {
            const Held k = held_.front();
            const bool overdue = now() - k.arrived >= 150;
            const bool waits = session.keyMustWait(k.keysym, k.evdev, k.state);
            const bool blocked = waits && session.keyCommitBlocked(k.keysym, k.evdev, k.state);
            if (blocked || (waits && !all && !overdue)) break;
            if (overdue) all = true;
            held_.pop_front();
            if (waits) session.heldKeyOverdue();
            answer(k.keysym, k.evdev, k.state, true);
            if (session.heldRunBroken()) all = false;
        }
        session.heldKeysEnd();
    }

    void applyKey(std::uint32_t keysym, std::uint32_t, std::uint32_t state) {
        if (state & ModifierState::release) return;
        switch (keysym) {
            case shiftSym: return;
            case 0xff08: text_.eraseBeforeCaret(1); break;
            case 0xff1b: return;  // nothing to change: no report either
            case 0xffff:
                if (text_.cursor >= text_.text.size()) return;
                text_.text.erase(text_.cursor, 1);
                break;
            case 0xff0d: text_.replaceSelection("\n"); break;
            case 0xff09: text_.replaceSelection("\t"); break;
            default: {
                char c = static_cast<char>(keysym);
                if (model_.shiftAtDelivery && std::isalpha(static_cast<unsigned char>(c)))
                    c = static_cast<char>(shiftHeld_ ? std::toupper(c) : std::tolower(c));
                text_.replaceSelection(std::string(1, c));
            }
        }
        changed();
    }

    void applyText(const std::string& text) {
        text_.replaceSelection(text);
        changed();
    }

    void changed() {
        if (model_.reportsAfterChange) reportSoon();
        if (model_.caretOnChange)
            at(now() + model_.reportLag, [this, cursor = text_.cursor] {
                session.cursorLocation({100.0 + 7 * cursor, 100, 50, 520});
            });
    }
    // The text as it stands now, reaching the engine later.
    void reportSoon() {
        at(now() + model_.reportLag, [this, shown = text_] { report(shown); });
    }
    void report() { report(text_); }
    void report(const FieldText& shown) {
        // The daemon sends the engine a text only where it differs from the last one it sent.
        if (lastSent_ && *lastSent_ == shown) {
            if (model_.holdsKeys) answerHeld(false);
            return;
        }
        lastSent_ = shown;
        session.surroundingText(shown.text, shown.cursor, shown.anchor);
        if (model_.sendsCaret) session.cursorLocation({100.0 + 7 * shown.cursor, 100, 0, 17});
        if (model_.holdsKeys) answerHeld(false);
    }

    struct Held {
        std::uint32_t keysym, evdev, state;
        long arrived;
    };
    const ClientModel& model_;
    ManualMainLoop::TimePoint origin_;
    long focusedAt_ = 0;
    std::multimap<long, std::function<void()>> events_;
    FieldText text_;
    std::string preedit_;
    std::optional<FieldText> lastSent_;
    bool secret_ = false;
    bool shiftHeld_ = false;  // as the user holds it now
    std::optional<std::string> frameCommit_;
    // Qt: how late the answer to the key being answered comes back, the keys
    // answered so far, and when the last thing queued for its main thread runs.
    long answerLag_ = 0;
    long answers_ = 0;
    long atOnce_ = 0;
    long queueReady_ = 0;
    std::deque<Held> held_;
    std::set<std::uint32_t> dropped_;  // keys the client lost, until their release
    std::vector<std::string> expected_;
    // For each shortcut key pressed and not answered yet, the piece of
    // expected_ it fills when it was pressed while a ghost could be seen.
    std::deque<std::optional<std::size_t>> shortcuts_;
};

TEST(KeyPathModel, TheFieldHoldsWhatWasTypedAndWhatAShortcutTookOfAVisibleGhost) {
    for (const ClientModel& model : models) {
        for (const Script& script : scripts) {
            SCOPED_TRACE(std::string(model.name) + ": " + script.name);
            World world(model);
            const std::string expected = world.type(script.keys);
            EXPECT_EQ(world.secretKeysSeen, 0);
            EXPECT_EQ(world.text(), expected);
        }
    }
}

// Tab takes one word of a phrase; the rest stands until the next answer,
// which replaces it, or takes it down when it has nothing.
TEST(KeyPathModel, TheRestOfAPhraseStandsUntilTheNextAnswer) {
    const struct {
        const char* keys;
        const char* taken;
        const char* rest;
    } cases[] = {{"Cheers |\t|", "Cheers for ", "now then"}, {"Thanks |\t|", "Thanks for ", ""}};
    for (const ClientModel& model : models) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(model.name) + ": " + c.keys);
            World world(model);
            world.type(c.keys);
            if (world.text().ends_with('\t')) {
                EXPECT_EQ(world.visibleGhost(), "");  // no ghost to see on this path: Tab is the client's
                continue;
            }
            EXPECT_EQ(world.text(), c.taken);
            EXPECT_EQ(world.visibleGhost(), c.rest);
        }
    }
}

}  // namespace
}  // namespace murvel::InputMethod
