#include "InputMethod/ImeSession.hpp"

#include "MurvelCore/KeystrokeShortcut.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <vector>

namespace murvel::InputMethod {
namespace {

namespace M = ModifierState;

// Evdev codes of the US layout.
constexpr std::uint32_t evTab = 15, evEsc = 1, evA = 30, evBackspace = 14, evShiftL = 42, evGrave = 41;

struct SessionFixture : ::testing::Test {
    EngineHandle handle;  // no engine object: every action is a no-op
    ImeSession session{handle};
    std::vector<KeyPress> seen;
    bool swallow = false;
    int focusChanges = 0;
    int caretMoves = 0;

    void SetUp() override {
        session.onCaretMoved = [this] { ++caretMoves; };
        session.onKey = [this](const KeyPress& k) {
            seen.push_back(k);
            return swallow;
        };
        session.onFocusChanged = [this] { ++focusChanges; };
    }
};

TEST_F(SessionFixture, KeyCodesAndFlagsUseTheStoredLayout) {
    session.focusIn("gtk3-im:test");
    struct Case {
        std::uint32_t keysym, evdev, state;
        KeyKind kind;
        std::int64_t keyCode;
        std::uint64_t flags;
    } cases[] = {
        {0xff09, evTab, 0, KeyKind::tab, 48, 0},
        {0xfe20, evTab, M::shift, KeyKind::tab, 48, EventFlags::shift},
        {0xff1b, evEsc, 0, KeyKind::escape, 53, 0},
        {0x61, evA, M::control, KeyKind::other, 0, EventFlags::control},
        {0xff08, evBackspace, M::mod1, KeyKind::deletion, 51, EventFlags::option},
        {0x60, evGrave, M::mod4, KeyKind::other, 50, EventFlags::command},
        {0x61, 9999, 0, KeyKind::character, -1, 0},
    };
    for (const Case& c : cases) {
        seen.clear();
        session.processKey(c.keysym, c.evdev, c.state);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].key.kind, c.kind);
        EXPECT_EQ(seen[0].keyCode, c.keyCode);
        EXPECT_EQ(seen[0].modifiers & KeystrokeShortcut::modifierMask, c.flags);
        EXPECT_TRUE(KeystrokeShortcut(static_cast<std::uint16_t>(c.keyCode < 0 ? 0 : c.keyCode), c.flags)
                        .matches(seen[0].keyCode, EventFlags{seen[0].modifiers}) ||
                    c.keyCode < 0);
    }
    EXPECT_EQ(seen[0].key.text, "a");
}

TEST_F(SessionFixture, SwallowedPressSwallowsItsReleaseOnly) {
    session.focusIn("gtk3-im:test");
    swallow = true;
    EXPECT_TRUE(session.processKey(0xff09, evTab, 0));
    EXPECT_TRUE(session.processKey(0xff09, evTab, M::release));
    EXPECT_FALSE(session.processKey(0xff09, evTab, M::release));  // only once
    swallow = false;
    EXPECT_FALSE(session.processKey(0x61, evA, 0));
    EXPECT_FALSE(session.processKey(0x61, evA, M::release));
}

TEST_F(SessionFixture, NoKeyReachesThePipelineWithoutAnOpenField) {
    swallow = true;
    // No focus yet, then the "fake" context of a focus move.
    EXPECT_FALSE(session.processKey(0x61, evA, 0));
    session.focusIn("fake");
    EXPECT_FALSE(session.processKey(0x61, evA, 0));
    // Modifier keys alone.
    session.focusIn("gtk3-im:test");
    EXPECT_FALSE(session.processKey(0xffe1, evShiftL, 0));
    EXPECT_TRUE(seen.empty());
}

// A daemon started anew focuses the engine before it knows the engine wants
// the client's name: the unnamed focus is the field named last, and the keys
// reach the pipeline again.
TEST_F(SessionFixture, AnUnnamedFocusIsTheFieldNamedLast) {
    session.focusIn("");
    EXPECT_FALSE(session.field().hasField()) << "nothing was named yet";
    session.focusIn("gtk3-im:test");
    session.focusOut();  // the daemon went away
    session.focusIn("");
    EXPECT_EQ(session.field().kind, ClientKind::gtk3);
    session.processKey(0x61, evA, 0);
    EXPECT_EQ(seen.size(), 1u);
    session.focusIn("fake");
    session.focusIn("");
    EXPECT_FALSE(session.field().hasField()) << "the last name was no field";
}

TEST_F(SessionFixture, SecretFieldsGetNoKeys) {
    swallow = true;
    session.focusIn("gtk4-im:test");
    session.contentType(purposePassword, 0);
    EXPECT_FALSE(session.processKey(0x61, evA, 0));
    session.contentType(0, 0);  // leaving the password field re-sends free form
    EXPECT_TRUE(session.processKey(0x61, evA, 0));

    session.focusIn("gtk4-im:test");
    session.surroundingText("\u25CF\u25CF\u25CF", 3, 3);  // hidden entry without a purpose
    EXPECT_TRUE(session.field().isSecure());
    EXPECT_FALSE(session.processKey(0x62, 48, 0));
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SessionFixture, QtTextThatChangesWithoutOurKeysIsASecretField) {
    // Qt's password fields send no key and no focus change, only their text.
    session.focusIn("QIBusInputContext");
    session.processKey(0x61, evA, 0);
    session.surroundingText("a", 1, 1);
    EXPECT_FALSE(session.field().isSecure());
    int before = focusChanges;
    session.surroundingText("", 0, 0);  // click into the password field
    EXPECT_TRUE(session.field().isSecure());
    EXPECT_EQ(focusChanges, before + 1);
    session.surroundingText("h", 1, 1);
    EXPECT_TRUE(session.field().isSecure());
    // A key reaching us again means a plain field has the focus.
    session.processKey(0x62, 48, 0);
    EXPECT_FALSE(session.field().isSecure());
    session.surroundingText("b", 1, 1);
    // Our own commit changes the text without a key.
    session.noteCommit();
    session.surroundingText("b word", 6, 6);
    EXPECT_FALSE(session.field().isSecure());
    // GTK sends focus changes for its fields: the rule is Qt's alone.
    session.focusIn("gtk3-im:test");
    session.surroundingText("x", 1, 1);
    session.surroundingText("xy", 2, 2);
    EXPECT_FALSE(session.field().isSecure());
}

TEST_F(SessionFixture, FocusStateIsForgottenOnEveryMove) {
    session.focusIn("gtk4-im:test");
    session.contentType(purposePassword, 0);
    session.cursorLocation({10, 10, 50, 300});
    session.focusOut();
    EXPECT_FALSE(session.field().hasField());
    session.focusIn("gtk3-im:other");
    EXPECT_EQ(session.field().purpose, 0u);  // FREE_FORM is never sent: it is the default
    EXPECT_FALSE(session.cursorCaret());
    session.cursorLocation({200, 100, 0, 17});
    ASSERT_TRUE(session.cursorCaret());
    EXPECT_EQ(*session.cursorCaret(), (Rect{200, 100, 1, 17}));
    EXPECT_EQ(focusChanges, 3);
}

TEST_F(SessionFixture, ATabTheTextViewTookFromUsStillAcceptsTheGhost) {
    // GTK 4 source views indent on Tab before the input method sees the key.
    struct Case {
        const char* name;
        const char* client;
        bool ghost, keyFirst;
        const char* after;
        bool recovered;
        bool shiftFirst = false;
    } cases[] = {
        {"a tab", "gtk4-im:gnome-text-editor", true, false, "Dear tomo\t", true},
        {"spaces to the tab stop", "gtk4-im:gnome-text-editor", true, false, "Dear tomo   ", true},
        {"no ghost: the tab stays", "gtk4-im:gnome-text-editor", false, false, "Dear tomo\t", false},
        {"a key of ours: typed text", "gtk4-im:gnome-text-editor", true, true, "Dear tomo\t", false},
        {"other text", "gtk4-im:gnome-text-editor", true, false, "Dear tomox", false},
        {"GTK 3 gives us its Tab", "gtk3-im:mousepad", true, false, "Dear tomo\t", false},
        {"Shift pressed first: still the view's Tab", "gtk4-im:gnome-text-editor", true, false, "Dear tomo\t", true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.focusIn(c.client);
        session.processKey(0x6f, 24, 0);
        session.surroundingText("Dear tomo", 9, 9);
        session.noteGhostPreedit(c.ghost);
        if (c.keyFirst) session.processKey(0xff09, evTab, 0);
        if (c.shiftFirst) session.processKey(0xffe1, evShiftL, 0);
        seen.clear();
        swallow = true;
        const auto length = static_cast<std::uint32_t>(std::string_view(c.after).size());
        session.surroundingText(c.after, length, length);
        if (c.recovered) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].key.kind, KeyKind::tab);
            EXPECT_EQ(seen[0].keyCode, 48);
            // The blanks are taken back: the field is as before the key.
            EXPECT_EQ(session.field().surroundingText, "Dear tomo");
            EXPECT_EQ(session.field().cursor, 9u);
        } else {
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(session.field().surroundingText, c.after);
        }
        swallow = false;
    }
}

TEST_F(SessionFixture, AfterAResetTheCaretIsUnknownUntilTheClientSendsItAgain) {
    session.focusIn("gtk3-im:mousepad");
    session.processKey(0x61, evA, 0);
    session.surroundingText("Dear team", 9, 9);
    session.noteGhostPreedit(true);
    const int before = caretMoves;
    session.reset();  // a click
    EXPECT_TRUE(session.field().surroundingStale);
    EXPECT_EQ(caretMoves, before + 1);
    // The same text and caret again still count: the pipeline waits for them.
    session.surroundingText("Dear team", 9, 9);
    EXPECT_FALSE(session.field().surroundingStale);
    EXPECT_EQ(caretMoves, before + 2);
    session.surroundingText("Dear team", 9, 9);
    EXPECT_EQ(caretMoves, before + 2);
}

}  // namespace
}  // namespace murvel::InputMethod

namespace murvel::InputMethod {
namespace {

// GTK 4 applies a passed key only when its answer's nested wait unwinds, so
// its typed characters are committed in key order instead (and their release
// swallowed); everything else, and every other client, passes as before.
TEST_F(SessionFixture, Gtk4TypedCharactersAreCommittedInOrder) {
    constexpr std::uint32_t evE = 18, evDeadAcute = 13;
    session.focusIn("gtk4-im:test");
    EXPECT_TRUE(session.processKey(0x61, evA, 0));
    EXPECT_TRUE(session.processKey(0x61, evA, M::release));
    EXPECT_TRUE(session.processKey(0x41, evA, M::shift));      // 'A'
    EXPECT_TRUE(session.processKey(0x41, evA, M::shift | M::release));
    EXPECT_FALSE(session.processKey(0x61, evA, M::control));   // Ctrl+A is the application's
    EXPECT_FALSE(session.processKey(0xff08, evBackspace, 0));  // so is BackSpace while the text is unknown
    // A dead key and the key it composes with go to the toolkit's composer.
    EXPECT_FALSE(session.processKey(0xfe51, evDeadAcute, 0));
    EXPECT_FALSE(session.processKey(0xffe1, evShiftL, 0));  // a modifier in between counts for nothing
    EXPECT_FALSE(session.processKey(0x65, evE, 0));
    EXPECT_TRUE(session.processKey(0x65, evE, 0));
    // A shortcut the pipeline swallows stays swallowed, committing nothing else.
    swallow = true;
    EXPECT_TRUE(session.processKey(0xff09, evTab, 0));
    swallow = false;
    session.focusIn("gtk3-im:test");
    EXPECT_FALSE(session.processKey(0x61, evA, 0));
    EXPECT_FALSE(session.processKey(0x61, evA, M::release));
}

}  // namespace
}  // namespace murvel::InputMethod

namespace murvel::InputMethod {
namespace {

constexpr std::uint32_t evComma = 51, evSpace = 57;

// Typing fast, the client reports the text one commit behind another: the
// blanks a commit of ours put in, shown while a ghost stands, are no Tab the
// text view took.
TEST_F(SessionFixture, Gtk4TextThatCatchesUpWithOurCommitsIsOurs) {
    session.focusIn("gtk4-im:test");
    session.surroundingText("dog", 3, 3);
    EXPECT_TRUE(session.processKey(0x2c, evComma, 0));
    EXPECT_TRUE(session.processKey(0x20, evSpace, 0));
    session.surroundingText("dog,", 4, 4);
    session.noteGhostPreedit(true);  // a ghost for the text as it stood
    seen.clear();
    swallow = true;
    session.surroundingText("dog, ", 5, 5);
    EXPECT_TRUE(seen.empty()) << "no Tab taken back";
    EXPECT_EQ(session.field().surroundingText, "dog, ");
    // Once the client has caught up, blanks with no key of ours are the view's Tab.
    session.surroundingText("dog,     ", 9, 9);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].key.kind, KeyKind::tab);
}

// A client far behind under load: Ctrl+A and BackSpace are its own, and the
// first commit then deletes a selection the engine never saw, so one text
// shows a state that no run of our edits gives. The texts after it still show
// our edits one by one: the typed space is no Tab taken while the ghost
// stands, and BackSpace after a commit of ours is the engine's again.
TEST_F(SessionFixture, Gtk4CommitsStayOursAfterATextOfTheClientsOwn) {
    constexpr std::uint32_t backSpace = 0xff08;
    session.focusIn("gtk4-im:test");
    session.surroundingText("hello world", 11, 11);
    EXPECT_FALSE(session.processKey(0x61, evA, M::control));
    EXPECT_FALSE(session.processKey(backSpace, evBackspace, 0)) << "a selection may stand";
    for (std::uint32_t c : {0x74u, 0x68u, 0x65u, 0x20u, 0x71u}) EXPECT_TRUE(session.processKey(c, evA, 0));
    session.surroundingText("", 0, 0);  // the selection deleted, "t" not yet in
    session.noteGhostPreedit(true);
    seen.clear();
    swallow = true;
    for (const char* shown : {"t", "th", "the", "the "}) {
        session.surroundingText(shown, static_cast<std::uint32_t>(std::strlen(shown)),
                                static_cast<std::uint32_t>(std::strlen(shown)));
    }
    EXPECT_TRUE(seen.empty()) << "no Tab taken back";
    EXPECT_EQ(session.field().surroundingText, "the ");
    swallow = false;
    EXPECT_TRUE(session.processKey(backSpace, evBackspace, 0));

    // Edits that no text ever shows are given up after a few texts: then blanks
    // that no key of ours put in are the view's Tab again.
    session.surroundingText("the q", 5, 5);
    session.surroundingText("the ", 4, 4);  // the deletion shown: nothing of ours left
    EXPECT_TRUE(session.processKey(0x78, evA, 0));
    for (const char* other : {"one", "two", "three", "four"}) session.surroundingText(other, 3, 3);
    session.surroundingText("fou", 3, 3);
    seen.clear();
    swallow = true;
    session.surroundingText("fou    ", 7, 7);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].key.kind, KeyKind::tab);
}

// GTK 4 applies a passed BackSpace late as well: the engine deletes the
// character itself where the client's own BackSpace would delete just that.
TEST_F(SessionFixture, Gtk4BackSpaceIsTheEnginesWhereItsEffectIsSure) {
    constexpr std::uint32_t backSpace = 0xff08;
    struct Case {
        const char* name;
        const char* client;
        const char* text;
        std::uint32_t cursor, anchor;
        std::uint32_t typedFirst;  // keysym of a character typed, not yet reported back; 0 for none
        std::uint32_t state;
        bool engine;
        bool fresh = false;  // nothing typed since the focus came: a selection may stand unseen
    } cases[] = {
        {"a plain character", "gtk4-im:test", "ab", 2, 2, 0, 0, true},
        {"right after the focus came", "gtk4-im:test", "ab", 2, 2, 0, 0, false, true},
        {"caps lock and num lock count for nothing", "gtk4-im:test", "ab", 2, 2, 0, M::lock | (1u << 4), true},
        {"the caret at the start", "gtk4-im:test", "ab", 0, 0, 0, 0, false},
        {"a selection", "gtk4-im:test", "ab", 2, 0, 0, 0, false},
        {"a character beyond ASCII", "gtk4-im:test", "a\u00e9", 2, 2, 0, 0, false},
        {"a combining mark after the caret", "gtk4-im:test", "ae\u0301", 2, 2, 0, 0, false},
        {"a prepended mark before it", "gtk4-im:test", "\u0600a", 2, 2, 0, 0, false},
        {"Ctrl+BackSpace takes a word", "gtk4-im:test", "ab", 2, 2, 0, M::control, false},
        {"GTK 3 applies keys in order", "gtk3-im:test", "ab", 2, 2, 0, 0, false},
        {"typed but not yet shown: plain", "gtk4-im:test", "\u00e9", 1, 1, 0x62, 0, true},
        {"typed but not yet shown: beyond ASCII", "gtk4-im:test", "a", 1, 1, 0xe9, 0, false},
        {"typed over a selection", "gtk4-im:test", "abc", 0, 3, 0x78, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.focusIn(c.client);
        if (!c.fresh) {
            // A character typed and shown: no selection stands after it.
            session.surroundingText("", 0, 0);
            session.processKey(0x7a, evA, 0);
            session.surroundingText("z", 1, 1);
        }
        session.surroundingText(c.text, c.cursor, c.anchor);
        if (c.typedFirst != 0) {
            EXPECT_TRUE(session.processKey(c.typedFirst, evA, 0));
        }
        EXPECT_EQ(session.processKey(backSpace, evBackspace, c.state), c.engine);
    }
}

TEST_F(SessionFixture, Gtk4BackSpacesInARowAndAfterAReset) {
    constexpr std::uint32_t backSpace = 0xff08, evDeadAcute = 13;
    session.focusIn("gtk4-im:test");
    session.surroundingText("a", 1, 1);
    EXPECT_TRUE(session.processKey(0x62, evA, 0));
    session.surroundingText("ab", 2, 2);
    EXPECT_TRUE(session.processKey(backSpace, evBackspace, 0));
    EXPECT_TRUE(session.processKey(backSpace, evBackspace, 0));
    EXPECT_FALSE(session.processKey(backSpace, evBackspace, 0)) << "nothing left before the caret";
    // The client reports the first deletion, then the second.
    session.surroundingText("a", 1, 1);
    session.surroundingText("", 0, 0);
    EXPECT_EQ(session.field().surroundingText, "");
    // After a reset the caret is unknown until the client says where it is,
    // and a selection may stand (a click can select) until we type.
    session.surroundingText("xy", 2, 2);
    session.reset();
    EXPECT_FALSE(session.processKey(backSpace, evBackspace, 0));
    session.surroundingText("xy", 2, 2);
    EXPECT_FALSE(session.processKey(backSpace, evBackspace, 0));
    EXPECT_TRUE(session.processKey(0x7a, evA, 0));
    EXPECT_TRUE(session.processKey(backSpace, evBackspace, 0));
    // A key the client handles itself may select: Ctrl+A, then BackSpace is the client's.
    EXPECT_FALSE(session.processKey(0x61, evA, M::control));
    EXPECT_FALSE(session.processKey(backSpace, evBackspace, 0));
    // Inside a dead-key sequence BackSpace is the composer's.
    session.surroundingText("x", 1, 1);
    EXPECT_FALSE(session.processKey(0xfe51, evDeadAcute, 0));
    EXPECT_FALSE(session.processKey(backSpace, evBackspace, 0));
}

}  // namespace
}  // namespace murvel::InputMethod

namespace murvel::InputMethod {
namespace {

// GNOME Shell's client reads a passed key with the modifiers held when our
// answer comes back, so typed characters are committed as the keysym says;
// but it keeps only the last commit of a batch, and a commit may overtake a
// passed key: a character is committed only while nothing is on its way.
TEST_F(SessionFixture, ShellPathCommitsTypedCharactersOnlyWhileNothingIsOnItsWay) {
    // k: a key (its press and release answered alike), h: a press alone (again:
    // the compositor's repeat), u: its release, r: the client reports its text
    // (before the caret), c: the pipeline committed text, w: a pause.
    struct Step {
        char op;
        std::uint32_t keysym = 0;
        bool committed = false;
        const char* text = "";
    };
    constexpr std::uint32_t backSpace = 0xff08, enter = 0xff0d, deadAcute = 0xfe51, multiKey = 0xff20;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"each one shown before the next", {{'k', 'I', true}, {'r', 0, false, "I"}, {'k', 'n', true}}},
        {"a second key before the client shows the first passes, as do keys until it shows them all",
         {{'k', 'a', true},
          {'k', 'b', false},
          {'r', 0, false, "a"},
          {'k', 'c', false},
          {'r', 0, false, "ab"},
          {'k', 'd', false},
          {'r', 0, false, "abcd"},
          {'k', 'e', true}}},
        {"after Return the text must show what was typed after it",
         {{'k', 'a', true},
          {'r', 0, false, "a"},
          {'k', enter, false},
          {'k', 'P', false},
          {'r', 0, false, "a\nP"},
          {'k', 'l', true}}},
        {"a BackSpace alone is shown by the next report",
         {{'k', 'a', true}, {'r', 0, false, "a"}, {'k', backSpace, false}, {'r'}, {'k', 'b', true}}},
        {"after two of them typed text must show",
         {{'k', backSpace, false},
          {'k', backSpace, false},
          {'r', 0, false, "xy"},
          {'k', 'a', false},
          {'r', 0, false, "xa"},
          {'k', 'b', true}}},
        {"a pause settles what was on its way", {{'k', 'a', true}, {'k', 'b', false}, {'w'}, {'k', 'c', true}}},
        {"a dead key sequence passes, and what follows it must show",
         {{'k', deadAcute, false},
          {'k', 'e', false},
          {'r', 0, false, "\u00e9"},
          {'k', 'x', false},
          {'r', 0, false, "\u00e9x"},
          {'k', 'y', true}}},
        {"a compose sequence likewise",
         {{'k', multiKey, false}, {'k', '\'', false}, {'k', 'e', false}, {'k', 'x', false}, {'r', 0, false, "\u00e9x"},
          {'k', 'y', true}}},
        {"the pipeline's commit is on its way too", {{'c'}, {'k', 'a', false}, {'r', 0, false, "wa"}, {'k', 'b', true}}},
        {"a held key the client saw pressed is repeated by the client alone",
         {{'k', 'b', true},
          {'h', 'a', false},
          {'r', 0, false, "ba"},
          {'h', 'a', false},
          {'w'},
          {'h', 'a', false},
          {'u', 'a', false},
          {'k', 'c', true}}},
        {"a held key that was committed repeats by commits, one on its way at a time",
         {{'h', 'a', true},
          {'r', 0, false, "a"},
          {'h', 'a', true},
          {'h', 'a', false},
          {'r', 0, false, "aa"},
          {'h', 'a', true},
          {'u', 'a', true}}},
    };
    const auto code = [](std::uint32_t keysym) { return 2 + keysym % 97; };  // one key each
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    session.clock = [&now] { return now; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.focusIn("gnome-shell");
        for (const Step& step : c.steps) {
            now += std::chrono::milliseconds(15);
            switch (step.op) {
                case 'k':
                    EXPECT_EQ(session.processKey(step.keysym, code(step.keysym), 0), step.committed) << step.keysym;
                    EXPECT_EQ(session.processKey(step.keysym, code(step.keysym), M::release), step.committed);
                    break;
                case 'h':
                    EXPECT_EQ(session.processKey(step.keysym, code(step.keysym), 0), step.committed) << step.keysym;
                    break;
                case 'u':
                    EXPECT_EQ(session.processKey(step.keysym, code(step.keysym), M::release), step.committed);
                    break;
                case 'r': {
                    // What follows the caret does not count.
                    const std::string text = std::string(step.text) + "\ntail";
                    std::uint32_t caret = 0;
                    for (const char* b = step.text; *b; ++b) caret += (static_cast<unsigned char>(*b) & 0xc0) != 0x80;
                    session.surroundingText(text, caret, caret);
                    break;
                }
                case 'c':
                    session.noteCommit();
                    break;
                case 'w':
                    now += ImeSession::shellSettleTime;
                    break;
            }
        }
    }
    // Every other client keeps its own rule.
    session.focusIn("gtk3-im:test");
    EXPECT_FALSE(session.processKey('a', evA, 0));
}

// Rather than passed, a character waits for the client to show what is on its way.
TEST_F(SessionFixture, OnTheShellPathACharacterWaitsWhileSomethingIsOnItsWay) {
    session.focusIn("gnome-shell");
    EXPECT_FALSE(session.keyMustWait('a', evA, 0));
    EXPECT_TRUE(session.processKey('a', evA, 0));
    EXPECT_TRUE(session.keyMustWait('b', 48, 0));
    EXPECT_FALSE(session.keyMustWait('b', 48, M::release));
    EXPECT_FALSE(session.keyMustWait(0xff08, evBackspace, 0)) << "the application's keys go in order, unheld";
    EXPECT_FALSE(session.keyMustWait(0xffe1, evShiftL, 0));
    session.surroundingText("a", 1, 1);
    EXPECT_FALSE(session.keyMustWait('b', 48, 0));
    // Held keys answered together are one commit: what follows waits for all of it.
    session.heldKeysBegin();
    EXPECT_TRUE(session.processKey('b', 48, 0));
    EXPECT_FALSE(session.keyMustWait('c', 46, 0));
    EXPECT_TRUE(session.processKey('c', 46, 0));
    session.heldKeysEnd();
    EXPECT_TRUE(session.keyMustWait('d', 32, 0));
    session.surroundingText("ab", 2, 2);
    EXPECT_TRUE(session.keyMustWait('d', 32, 0)) << "c is not shown yet";
    // One that waited its longest goes as typed all the same.
    session.heldKeyOverdue();
    EXPECT_TRUE(session.processKey('d', 32, 0));
    session.surroundingText("abcd", 4, 4);
    EXPECT_FALSE(session.keyMustWait('e', 18, 0));
    session.focusIn("gtk4-im:test");
    EXPECT_TRUE(session.processKey('a', evA, 0));
    EXPECT_FALSE(session.keyMustWait('b', 48, 0));
}

}  // namespace
}  // namespace murvel::InputMethod
