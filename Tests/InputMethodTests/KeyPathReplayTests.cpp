// Orders of keys, reports and focus moves that once changed what the user
// typed, replayed against the session as the daemon and the client sent them.

#include "Support/RecordingEngine.hpp"
#include "Support/SessionFixture.hpp"

#include <string>
#include <vector>

namespace murvel::InputMethod {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t evD = 32, evE = 18, evB = 48, evTabKey = 15, evDelete = 111, evReturn = 28;
constexpr std::uint32_t tabSym = 0xff09, deleteSym = 0xffff, escapeSym = 0xff1b, returnSym = 0xff0d;

struct Replay : ::testing::Test {
    RecordingEngine engine;
    ImeSession session{engine};
    std::chrono::steady_clock::time_point now{};
    int focusChanges = 0, caretMoves = 0;
    bool swallow = false;
    void SetUp() override {
        session.clock = [this] { return now; };
        session.shellPath().clock = [this] { return now; };
        session.onKey = [this](const KeyPress&) { return swallow; };
        session.onFocusChanged = [this] { ++focusChanges; };
        session.onCaretMoved = [this] { ++caretMoves; };
    }
    // A press and its release, answered as they come.
    bool key(std::uint32_t keysym, std::uint32_t evdev, std::uint32_t state = 0) {
        const bool swallowed = session.processKey(keysym, evdev, state);
        session.processKey(keysym, evdev, state | ModifierState::release);
        return swallowed;
    }
};

// Qt, "a" then Tab 12 ms later: the report of the engine's commit came first
// and was taken for the Tab's, so the Tab's own report read as typing that
// went past the input method: the field was taken for a password field.
TEST_F(Replay, QtAQuickEditingKeyAfterACommitLeavesTheFieldPlain) {
    session.focusIn("QIBusInputContext");
    session.surroundingText("", 0, 0);
    EXPECT_TRUE(key('a', 30));
    now += 12ms;
    EXPECT_TRUE(key(tabSym, evTabKey)) << "forwarded";
    const int focusBefore = focusChanges;
    session.surroundingText("a", 1, 1);
    session.surroundingText("a\t", 2, 2);
    EXPECT_FALSE(session.field().isSecure());
    EXPECT_TRUE(session.field().haveSurroundingText);
    EXPECT_EQ(focusChanges, focusBefore);
}

// Qt, "d", the focus out and back in, Shift+E, Ctrl+A: with the field's text
// unknown after the focus came back, Ctrl+A passed at once, ahead of the E
// still waiting in Qt's queue, and E replaced the selection: "E", not "dE".
TEST_F(Replay, QtAShortcutWaitsForTheCharacterBeforeItWhereTheTextIsNotKnown) {
    session.focusIn("QIBusInputContext");
    session.surroundingText("", 0, 0);
    key('d', evD);
    session.surroundingText("d", 1, 1);
    session.focusOut();
    session.focusIn("fake");
    session.focusIn("QIBusInputContext");
    EXPECT_FALSE(session.field().haveSurroundingText);
    key('E', evE, ModifierState::shift);
    EXPECT_TRUE(session.keyMustWait('a', 30, ModifierState::control)) << "E has not shown yet";
    session.surroundingText("dE", 2, 2);
    EXPECT_FALSE(session.keyMustWait('a', 30, ModifierState::control));
    // A client that shows nothing has applied it within a moment all the same.
    key('x', 45);
    EXPECT_TRUE(session.keyMustWait('a', 30, ModifierState::control));
    now += QtKeyPath::clientShowsWithin;
    EXPECT_FALSE(session.keyMustWait('a', 30, ModifierState::control));
}

// GNOME Shell's path, an empty field: Delete, "d", Escape, "e". Keys that
// change nothing were counted as on their way, and the daemon sends no
// unchanged text, so "e" was held for a second (a click meanwhile put it at
// the clicked caret, ahead of "d"). Each character is committed at once.
TEST_F(Replay, ShellKeysThatChangeNothingHoldNoCharacterBack) {
    now += 1s;
    session.fieldIsMultiLine = [] { return std::optional<bool>(false); };
    session.focusIn("gnome-shell");
    session.surroundingText("", 0, 0);
    key(deleteSym, evDelete);
    EXPECT_FALSE(session.keyMustWait('d', evD, 0));
    key('d', evD);
    session.surroundingText("d", 1, 1);
    now += 30ms;
    key(escapeSym, evEsc);
    EXPECT_FALSE(session.keyMustWait('e', evE, 0));
    key('e', evE);
    EXPECT_EQ(engine.sent, (std::vector<std::string>{"commit d", "commit e"}));
    // In a text view the text is one paragraph's: Delete at its end can join
    // the next one, and the character after it waits to be shown.
    session.fieldIsMultiLine = [] { return std::optional<bool>(true); };
    session.surroundingText("de", 2, 2);
    now += 30ms;
    key(deleteSym, evDelete);
    EXPECT_TRUE(session.keyMustWait('f', 33, 0));
}

// GNOME Shell's path with the ghost window: "ab", Tab with no ghost yet
// (passed), then Tab 12 ms later taking the ghost that came meanwhile. The
// accept's commit went at once and overtook the passed Tab still on its way:
// "abc \t", not "ab\tc ". A key the pipeline may take waits, as a
// character does, until what was passed before it has shown.
TEST_F(Replay, ShellAnAcceptWaitsForTheKeyPassedBeforeIt) {
    now += 1s;
    session.mayBeTaken = [](std::uint32_t keysym, std::uint32_t, std::uint32_t) { return keysym == tabSym; };
    session.focusIn("gnome-shell");
    session.surroundingText("ab", 2, 2);
    now += 100ms;
    EXPECT_FALSE(session.keyMustWait(tabSym, evTabKey, 0)) << "nothing on its way";
    key(tabSym, evTabKey);  // no ghost: passed
    now += 12ms;
    EXPECT_TRUE(session.keyMustWait(tabSym, evTabKey, 0)) << "the passed Tab has not shown yet";
    EXPECT_TRUE(session.keyCommitBlocked(tabSym, evTabKey, 0));
    session.surroundingText("ab\t", 3, 3);
    now += ShellKeyPath::commitSpacing;
    EXPECT_FALSE(session.keyMustWait(tabSym, evTabKey, 0));
    // Keys the pipeline never takes keep their order among the passed ones.
    key(returnSym, evReturn);
    EXPECT_FALSE(session.keyMustWait(0xff51, 105, 0));
}

// Qt: the engine committed each typed character, and each commit was an undo
// step of its own in QPlainTextEdit (Ctrl+Z took one character back, not the
// run). Forwarded as key presses they stay in order and undo as typed.
TEST_F(Replay, QtTypedCharactersGoAsKeyPressesThatUndoAsTyped) {
    session.focusIn("QIBusInputContext");
    session.surroundingText("", 0, 0);
    EXPECT_TRUE(key('a', 30));
    EXPECT_TRUE(key('B', evB, ModifierState::shift));
    EXPECT_EQ(engine.sent, (std::vector<std::string>{"forward 97", "forward 66"}));
    session.surroundingText("aB", 2, 2);
    EXPECT_FALSE(session.field().isSecure());
}

// Thunderbird's compose body, a ghost at the caret: GTK's IBus module sends
// the text before each key, unasked, ahead of the Tab. Taken for a caret
// move, it had the ghost window wait for a fresh read of the tree, and the
// Tab that came right behind it passed. A client whose text comes from the
// tree moves its caret by its caret reports alone.
TEST_F(Replay, TheTextABrowserSendsAheadOfAKeyIsNoCaretMove) {
    for (const char* client : {"gtk3-im:thunderbird", "gtk3-im:firefox-esr", "gtk3-im:chromium"}) {
        session.focusIn(client);
        caretMoves = 0;
        session.surroundingText("See you tomo", 12, 12);
        EXPECT_EQ(caretMoves, 0) << client;
        session.cursorLocation({300, 200, 0, 17});
        EXPECT_EQ(caretMoves, 1) << client;
    }
    session.focusIn("gtk3-im:mousepad");
    caretMoves = 0;
    session.surroundingText("See you tomo", 12, 12);
    EXPECT_EQ(caretMoves, 1);
}

}  // namespace
}  // namespace murvel::InputMethod
