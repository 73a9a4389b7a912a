#include "Support/SessionFixture.hpp"

#include <cstring>

namespace murvel::InputMethod {
namespace {

TEST_F(SessionFixture, ATabTheTextViewTookFromUsStillAcceptsTheGhost) {
    // GTK 4 source views indent on Tab before the input method sees the key.
    struct Case {
        const char* name;
        const char* client;
        bool ghost, keyFirst;
        const char* after;
        bool recovered;
        bool shiftFirst = false;
        bool reportedAsGhostCame = false;  // the text asked for as the ghost came
    } cases[] = {
        {"a tab", "gtk4-im:gnome-text-editor", true, false, "Dear tomo\t", true},
        {"spaces to the tab stop", "gtk4-im:gnome-text-editor", true, false, "Dear tomo   ", true},
        {"no ghost: the tab stays", "gtk4-im:gnome-text-editor", false, false, "Dear tomo\t", false},
        {"a key of ours: typed text", "gtk4-im:gnome-text-editor", true, true, "Dear tomo\t", false},
        {"other text", "gtk4-im:gnome-text-editor", true, false, "Dear tomox", false},
        {"GTK 3 gives us its Tab", "gtk3-im:mousepad", true, false, "Dear tomo\t", false},
        {"Shift pressed first: still the view's Tab", "gtk4-im:gnome-text-editor", true, false, "Dear tomo\t", true,
         true},
        {"blanks reported as the ghost came were in before it", "gtk4-im:gnome-text-editor", true, false,
         "Dear tomo\t", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.focusIn(c.client);
        session.processKey(0x6f, 24, 0);
        session.surroundingText("Dear tomo", 9, 9);
        session.noteGhostPreedit(c.ghost);
        if (!c.reportedAsGhostCame) now += GtkFourKeyPath::tabReactionTime;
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
            EXPECT_EQ(session.field().surrounding.text, "Dear tomo");
            EXPECT_EQ(session.field().surrounding.cursor, 9u);
        } else {
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(session.field().surrounding.text, c.after);
        }
        swallow = false;
    }
}

// GTK 4 applies a passed key only when its answer's nested wait unwinds, so
// its typed characters are committed in key order instead (and their release
// swallowed); everything else, and every other client, passes as before.
TEST_F(SessionFixture, Gtk4TypedCharactersAreCommittedInOrder) {
    constexpr std::uint32_t evE = 18, evDeadAcute = 13;
    session.focusIn("gtk4-im:test");
    session.surroundingText("", 0, 0);  // GTK sends it with the focus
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
    session.surroundingText("aA\u00e9e", 4, 4);
    swallow = true;
    EXPECT_TRUE(session.processKey(0xff09, evTab, 0));
    swallow = false;
    session.focusIn("gtk3-im:test");
    EXPECT_FALSE(session.processKey(0x61, evA, 0));
    EXPECT_FALSE(session.processKey(0x61, evA, M::release));
}

TEST_F(SessionFixture, Gtk4SecretFieldsGetTheirCharactersInOrderAndThePipelineNone) {
    session.focusIn("gtk4-im:test");
    session.contentType(purposePassword, 0);
    EXPECT_TRUE(session.processKey(0x61, evA, 0));  // committed: a passed key could land late
    EXPECT_TRUE(session.processKey(0x61, evA, M::release));
    EXPECT_TRUE(session.processKey(0x41, evA, M::shift));
    // BackSpace deletes what was typed here, in order with it; beyond that
    // what it deletes is unknown (a selection, the text before): the toolkit's.
    EXPECT_TRUE(session.processKey(0xff08, evBackspace, 0));
    EXPECT_TRUE(session.processKey(0xff08, evBackspace, 0));
    EXPECT_FALSE(session.processKey(0xff08, evBackspace, 0));
    EXPECT_TRUE(session.processKey(0x61, evA, 0));
    EXPECT_FALSE(session.processKey(0xff51, 105, 0));  // an arrow: the caret is the toolkit's again
    EXPECT_FALSE(session.processKey(0xff08, evBackspace, 0));
    EXPECT_FALSE(session.processKey(0xff09, evTab, 0));
    EXPECT_FALSE(session.processKey(0x61, evA, M::control));
    EXPECT_TRUE(seen.empty()) << "no key of a secret field reaches the pipeline";
    // Other clients' secret fields get every key as it is.
    session.focusIn("gtk3-im:test");
    session.contentType(purposePassword, 0);
    EXPECT_FALSE(session.processKey(0x61, evA, 0));
    EXPECT_TRUE(seen.empty());
}

// A field whose purpose and text come late (a hidden GTK entry sends only
// its masked text, after the first keys): BackSpace deletes what was typed
// since the focus, in order with it, before the text says what the field is.
TEST_F(SessionFixture, Gtk4BackSpaceBeforeTheFieldsTextDeletesWhatWasTyped) {
    session.focusIn("gtk4-im:test");
    EXPECT_TRUE(session.processKey(0x61, evA, 0));
    EXPECT_TRUE(session.processKey(0x61, evA, 0));
    EXPECT_TRUE(session.processKey(0xff08, evBackspace, 0));
    session.surroundingText("\u25cf", 1, 1);  // masked: a secret field after all
    EXPECT_TRUE(session.processKey(0xff08, evBackspace, 0));
    EXPECT_FALSE(session.processKey(0xff08, evBackspace, 0));  // beyond what was typed: the toolkit's
    session.focusIn("gtk4-im:test");
    EXPECT_TRUE(session.processKey(0x61, evA, 0));
    EXPECT_FALSE(session.processKey(0xff51, 105, 0));  // an arrow: the caret is the toolkit's again
    EXPECT_FALSE(session.processKey(0xff08, evBackspace, 0));
    EXPECT_TRUE(seen.empty()) << "no key of a field that may be secret reaches the pipeline";
}

// A hidden entry may show its mask only after the first keys: what the
// engine committed before is its own to delete too, in order with the
// characters after it, unless a key of unknown effect came between.
TEST_F(SessionFixture, Gtk4HiddenEntryBackSpacesDeleteWhatWasTypedBeforeItsMask) {
    const std::string mask = "\u2022\u2022";
    for (const bool arrowBetween : {false, true}) {
        SCOPED_TRACE(arrowBetween ? "an arrow between" : "typed straight on");
        session.focusIn("gtk4-im:test");
        session.focusInContext("gtk4-im:test", arrowBetween ? "/ic/2" : "/ic/1");
        EXPECT_TRUE(session.processKey(0x61, evA, 0));
        if (arrowBetween) {
            EXPECT_FALSE(session.processKey(0xff51, 105, 0));
        }
        EXPECT_TRUE(session.processKey(0x62, 48, 0));
        session.surroundingText(mask, 2, 2);
        ASSERT_TRUE(session.field().isSecure());
        EXPECT_TRUE(session.processKey(0xff08, evBackspace, 0));
        EXPECT_EQ(session.processKey(0xff08, evBackspace, 0), !arrowBetween);
        EXPECT_FALSE(session.processKey(0xff08, evBackspace, 0));
        EXPECT_TRUE(seen.empty());
        session.focusIn("fake");
    }
}

// Before the tree says whether the field has several lines, a Return waits
// (the engine holds the keys behind it) until it does, or for the longest
// wait: then it passes, as in an entry.
TEST_F(SessionFixture, Gtk4ReturnBeforeTheFieldsLinesAreKnownWaitsForThem) {
    constexpr std::uint32_t evReturn = 28;
    std::optional<bool> lines;
    session.fieldIsMultiLine = [&] { return lines; };
    session.focusIn("gtk4-im:test");
    session.surroundingText("ab", 2, 2);
    EXPECT_TRUE(session.keyMustWait(0xff0d, evReturn, 0));
    EXPECT_TRUE(session.keyCommitBlocked(0xff0d, evReturn, 0)) << "even once it waited the engine's longest";
    EXPECT_FALSE(session.keyMustWait(0x61, evA, 0));
    lines = true;
    EXPECT_FALSE(session.keyMustWait(0xff0d, evReturn, 0));
    EXPECT_TRUE(session.processKey(0xff0d, evReturn, 0)) << "a line break, committed in order";

    session.focusIn("gtk4-im:test");
    session.surroundingText("ab", 2, 2);
    lines.reset();
    EXPECT_TRUE(session.keyMustWait(0xff0d, evReturn, 0));
    now += GtkFourKeyPath::longestLineBreakWait;
    EXPECT_FALSE(session.keyCommitBlocked(0xff0d, evReturn, 0));
    EXPECT_FALSE(session.processKey(0xff0d, evReturn, 0));
    EXPECT_TRUE(session.keyMustWait(0xff0d, evReturn, 0)) << "the next one waits anew";
    EXPECT_TRUE(session.keyCommitBlocked(0xff0d, evReturn, 0));
    lines = false;
    EXPECT_FALSE(session.keyMustWait(0xff0d, evReturn, 0));
    EXPECT_FALSE(session.processKey(0xff0d, evReturn, 0)) << "an entry's Return is its own";
}

// A field whose context comes back is the widget the tree spoke of before:
// its Return need not wait for the tree to say it again.
TEST_F(SessionFixture, Gtk4ReturnInAFieldTheTreeSpokeOfBeforeWaitsForNothing) {
    constexpr std::uint32_t evReturn = 28;
    std::optional<bool> lines = true;
    session.fieldIsMultiLine = [&] { return lines; };
    session.focusInContext("gtk4-im:test", "/ic/view");
    session.surroundingText("ab", 2, 2);
    EXPECT_FALSE(session.keyMustWait(0xff0d, evReturn, 0));
    session.focusInContext("gtk4-im:test", "/ic/entry");
    lines = false;
    EXPECT_FALSE(session.keyMustWait(0xff0d, evReturn, 0));
    for (const auto& [context, committed] : {std::pair{"/ic/view", true}, {"/ic/entry", false}}) {
        session.focusInContext("fake", "/ic/0");
        session.focusInContext("gtk4-im:test", context);
        lines.reset();  // the tree has not answered for the new focus yet
        EXPECT_FALSE(session.keyMustWait(0xff0d, evReturn, 0)) << context;
        EXPECT_EQ(session.processKey(0xff0d, evReturn, 0), committed) << context;
    }
    session.focusInContext("gtk4-im:test", "/ic/new");
    EXPECT_TRUE(session.keyMustWait(0xff0d, evReturn, 0)) << "a field never seen waits";
}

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
    ghostStands();  // a ghost for the text as it stood
    seen.clear();
    swallow = true;
    session.surroundingText("dog, ", 5, 5);
    EXPECT_TRUE(seen.empty()) << "no Tab taken back";
    EXPECT_EQ(session.field().surrounding.text, "dog, ");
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
    ghostStands();
    seen.clear();
    swallow = true;
    for (const char* shown : {"t", "th", "the", "the "}) {
        session.surroundingText(shown, static_cast<std::uint32_t>(std::strlen(shown)),
                                static_cast<std::uint32_t>(std::strlen(shown)));
    }
    EXPECT_TRUE(seen.empty()) << "no Tab taken back";
    EXPECT_EQ(session.field().surrounding.text, "the ");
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
    EXPECT_EQ(session.field().surrounding.text, "");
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
