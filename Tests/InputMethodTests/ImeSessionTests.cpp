#include "Support/SessionFixture.hpp"

#include "MurvelCore/KeystrokeShortcut.hpp"

#include <tuple>

namespace murvel::InputMethod {
namespace {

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

// Asked for their text, Firefox and Thunderbird fetch it before every key and
// reset the input method after it; their text is read from the tree. The
// daemon's own context is never asked: the next context would get the request.
TEST_F(SessionFixture, ClientsWhoseTextComesFromTheTreeAreNotAskedForIt) {
    const std::pair<const char*, bool> cases[] = {
        {"gtk3-im:firefox-esr", false}, {"gtk3-im:thunderbird", false}, {"gtk3-im:chromium", false},
        {"gtk3-im:soffice", true},      {"gtk3-im:mousepad", true},     {"gtk4-im:gnome-text-editor", true},
        {"QIBusInputContext", true},    {"gnome-shell", true},          {"fake", false},
    };
    for (const auto& [client, asked] : cases) {
        session.focusIn(client);
        EXPECT_EQ(session.wantsSurroundingText(), asked) << client;
    }
}

// A key answered "pass" before the main loop saw it is the client's: noted,
// never taken, and its release is not swallowed either.
TEST_F(SessionFixture, AKeyPassedAtOnceIsNotedAndNeverTaken) {
    session.focusIn("gtk3-im:test");
    EXPECT_TRUE(session.keysMayPassAtOnce());
    swallow = true;
    session.passedKey(0x61, evA, 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].key.text, "a");
    EXPECT_FALSE(session.processKey(0x61, evA, M::release));
    session.focusIn("gtk4-im:test");
    EXPECT_FALSE(session.keysMayPassAtOnce()) << "GTK 4's characters are committed by the engine";
    session.focusIn("gnome-shell");
    EXPECT_FALSE(session.keysMayPassAtOnce());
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
    EXPECT_TRUE(session.processKey(0x61, evA, 0));  // committed as typed, never the pipeline's
    EXPECT_TRUE(seen.empty());
    session.contentType(0, 0);  // leaving the password field re-sends free form
    session.surroundingText("a", 1, 1);
    EXPECT_TRUE(session.processKey(0x61, evA, 0));

    session.focusIn("gtk4-im:test");
    session.surroundingText("\u25CF\u25CF\u25CF", 3, 3);  // hidden entry without a purpose
    EXPECT_TRUE(session.field().isSecure());
    session.processKey(0x62, 48, 0);
    EXPECT_EQ(seen.size(), 1u);
}

// A hidden GTK entry tells nothing of its secret but its masked text, which
// comes after the first keys (an empty one tells nothing): until a field's
// text shows no mask, GTK 4's and GNOME Shell's keys are kept apart from the
// pipeline, which gets them once it does (no shortcut matching them then),
// and never when the text is masked.
TEST_F(SessionFixture, KeysBeforeAFieldsTextShowsNoSecretAreKeptApart) {
    for (const char* client : {"gnome-shell", "gtk4-im:test"}) {
        SCOPED_TRACE(client);
        seen.clear();
        session.focusIn(client);
        session.processKey(0x60, evGrave, 0);  // the key above Tab
        session.processKey(0xff08, evBackspace, 0);
        session.processKey(0x53, evA, M::shift);
        session.surroundingText("", 0, 0);
        EXPECT_TRUE(seen.empty());
        session.surroundingText("S", 1, 1);  // a plain field after all
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].key.text, "`");
        EXPECT_EQ(seen[1].key.kind, KeyKind::deletion);
        EXPECT_EQ(seen[2].key.text, "S");
        for (const KeyPress& k : seen) EXPECT_EQ(k.keyCode, -1);
        session.processKey(0x63, evA, 0);
        EXPECT_EQ(seen.size(), 4u);

        seen.clear();
        session.focusIn(client);
        session.processKey(0x61, evA, 0);
        session.surroundingText("\u25CF", 1, 1);  // hidden
        session.processKey(0x62, 48, 0);
        session.surroundingText("\u25CF\u25CF", 2, 2);
        EXPECT_TRUE(seen.empty());
    }
    // Fields that show a secret otherwise get every key at once.
    seen.clear();
    session.focusIn("gtk3-im:test");
    session.processKey(0x61, evA, 0);
    EXPECT_EQ(seen.size(), 1u);
}

// The daemon sends a text only where it differs from the last one it sent:
// a GTK field whose input context comes back with no other text sent
// meanwhile still holds the one it sent last. GNOME Shell relays every
// application's fields through one context, so there nothing is carried.
TEST_F(SessionFixture, AFieldWhoseContextComesBackHoldsTheTextItSentLast) {
    const auto churn = [this](const char* client, const char* path) {
        session.focusOut();
        session.focusInContext("fake", "/ic/0");
        session.focusInContext(client, path);
    };
    session.focusInContext("gtk4-im:test", "/ic/1");
    session.surroundingText("Dear", 4, 4);
    churn("gtk4-im:test", "/ic/1");
    EXPECT_TRUE(session.field().haveSurroundingText);
    EXPECT_EQ(session.field().surrounding.text, "Dear");
    session.processKey(0x61, evA, 0);
    EXPECT_EQ(seen.size(), 1u) << "a known plain field: no key kept apart";

    churn("gtk4-im:test", "/ic/2");
    EXPECT_FALSE(session.field().haveSurroundingText);
    session.surroundingText("", 0, 0);
    churn("gtk4-im:test", "/ic/1");
    EXPECT_FALSE(session.field().haveSurroundingText) << "another text came meanwhile: this one's comes anew";

    session.surroundingText("\u25CF\u25CF", 2, 2);
    churn("gtk4-im:test", "/ic/1");
    EXPECT_TRUE(session.field().isSecure()) << "a hidden entry stays one";

    session.focusInContext("gnome-shell", "/ic/3");
    session.surroundingText("Dear", 4, 4);
    churn("gnome-shell", "/ic/3");
    EXPECT_FALSE(session.field().haveSurroundingText);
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
    // Its text, sent in the clear, is dropped unread.
    EXPECT_FALSE(session.field().haveSurroundingText);
    EXPECT_EQ(session.field().surrounding.text, "");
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

// Without IBUS_ENABLE_SYNC_MODE Qt applies a key once our answer is back: the
// keys after it are answered before its text comes.
TEST_F(SessionFixture, QtTextOfKeysAnsweredBeforeItCameIsNoSecret) {
    session.focusIn("QIBusInputContext");
    session.processKey(0x61, evA, 0);
    session.processKey(0x62, 48, 0);
    session.surroundingText("a", 1, 1);
    session.surroundingText("ab", 2, 2);
    EXPECT_FALSE(session.field().isSecure());
    session.surroundingText("", 0, 0);  // and then a click into the password field
    EXPECT_TRUE(session.field().isSecure());
}

// Qt applies a passed key out of the order of its event queue, where the
// engine's commits and forwarded keys wait: characters are committed, the
// plain editing keys forwarded, and a key that still passes (a shortcut)
// waits until the client's text shows what was sent before it, as every key
// behind it waits for it.
TEST_F(SessionFixture, QtKeysStayInTheOrderTyped) {
    constexpr std::uint32_t backSpace = 0xff08, left = 0xff51, evLeft = 105, evZ = 44;
    session.focusIn("QIBusInputContext");
    session.surroundingText("", 0, 0);
    EXPECT_TRUE(session.processKey(0x61, evA, 0));
    EXPECT_TRUE(session.processKey(0x61, evA, M::release));
    for (auto [keysym, evdev, state] : {std::tuple{backSpace, evBackspace, 0u}, {left, evLeft, M::shift},
                                        {0xff0d, 28u, 0u}, {0xff09, evTab, 0u}, {0xff1b, evEsc, 0u}}) {
        EXPECT_FALSE(session.keyMustWait(keysym, evdev, state)) << keysym;
        EXPECT_TRUE(session.processKey(keysym, evdev, state)) << keysym << " is forwarded";
        EXPECT_TRUE(session.processKey(keysym, evdev, state | M::release));
    }
    EXPECT_FALSE(session.keyMustWait(0x62, 48, 0)) << "a commit follows a commit in order";
    EXPECT_FALSE(session.keyMustWait(0xffe1, evShiftL, 0));
    // A shortcut acts on the text typed before it, once that shows.
    EXPECT_TRUE(session.keyMustWait(0x7a, evZ, M::control));
    session.surroundingText("a", 1, 1);
    EXPECT_TRUE(session.keyMustWait(0x7a, evZ, M::control)) << "the forwarded keys have not shown yet";
    session.surroundingText("", 0, 0);  // a change of the client's own: the keys it was sent are in
    EXPECT_FALSE(session.keyMustWait(0x7a, evZ, M::control));
    EXPECT_FALSE(session.processKey(0x7a, evZ, M::control));
    // Passed: every key behind it waits until it shows, or until the client
    // has surely applied it where its text did not change.
    EXPECT_TRUE(session.keyMustWait(0x62, 48, 0));
    EXPECT_TRUE(session.keyMustWait(backSpace, evBackspace, 0));
    EXPECT_FALSE(session.keyMustWait(0xffe1, evShiftL, 0));
    now += QtKeyPath::clientShowsWithin;
    EXPECT_FALSE(session.keyMustWait(0x62, 48, 0));
    session.processKey(0x7a, evZ, M::control);
    session.surroundingText("x", 1, 1);
    EXPECT_FALSE(session.keyMustWait(0x62, 48, 0));
    // A key the pipeline takes is neither committed nor forwarded.
    swallow = true;
    EXPECT_TRUE(session.processKey(0xff09, evTab, 0));
}

TEST_F(SessionFixture, FocusStateIsForgottenOnEveryMove) {
    session.focusIn("gtk4-im:test");
    session.contentType(purposePassword, 0);
    session.cursorLocation({10, 10, 50, 300});
    session.focusOut();
    EXPECT_FALSE(session.field().hasField());
    session.focusIn("gtk3-im:other");
    // The daemon sends a purpose only where it differs from the one it sent last.
    EXPECT_EQ(session.field().purpose, purposePassword);
    session.contentType(0, 0);
    EXPECT_FALSE(session.field().isSecure());
    EXPECT_FALSE(session.cursorCaret());
    session.cursorLocation({200, 100, 0, 17});
    ASSERT_TRUE(session.cursorCaret());
    EXPECT_EQ(*session.cursorCaret(), (Rect{200, 100, 1, 17}));
    EXPECT_EQ(focusChanges, 3);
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
