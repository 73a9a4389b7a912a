#include "Support/SessionFixture.hpp"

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
    session.shellPath().clock = [&now] { return now; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now += ShellKeyPath::settleTime;  // the case before has arrived
        session.focusIn("gnome-shell");
        session.contentType(0, 0);
        session.surroundingText("", 0, 0);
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
                    now += ShellKeyPath::settleTime;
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
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    session.shellPath().clock = [&now] { return now; };
    const auto later = [&now] { now += ShellKeyPath::commitSpacing; };
    session.focusIn("gnome-shell");
    session.contentType(0, 0);
    session.surroundingText("", 0, 0);
    EXPECT_FALSE(session.keyMustWait('a', evA, 0));
    EXPECT_TRUE(session.processKey('a', evA, 0));
    // Right behind a commit every key waits: the client would keep only the last of two in a frame.
    EXPECT_TRUE(session.keyMustWait(0xff08, evBackspace, 0));
    later();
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
    later();
    EXPECT_TRUE(session.keyMustWait('d', 32, 0));
    session.surroundingText("ab", 2, 2);
    EXPECT_TRUE(session.keyMustWait('d', 32, 0)) << "c is not shown yet";
    session.surroundingText("ab", 2, 2);
    session.surroundingText("abc", 3, 3);
    session.surroundingText("abc", 3, 3);
    EXPECT_FALSE(session.keyMustWait('d', 32, 0));
    // A report sent again unchanged (after a preedit change of ours) shows
    // nothing of a key whose effect is the client's.
    EXPECT_FALSE(session.processKey(0xff08, evBackspace, 0));
    session.surroundingText("abc", 3, 3);
    EXPECT_TRUE(session.keyMustWait('d', 32, 0));
    // One that waited its longest waits on while the BackSpace may still
    // stand in the client's queue, which a commit would overtake: until the
    // client's text shows it, or a second at most.
    EXPECT_TRUE(session.keyCommitBlocked('d', 32, 0));
    now += ShellKeyPath::clientHandlesWithin;
    EXPECT_FALSE(session.keyCommitBlocked('d', 32, 0));
    session.heldKeyOverdue();
    EXPECT_TRUE(session.processKey('d', 32, 0));
    later();
    session.surroundingText("abd", 3, 3);
    EXPECT_FALSE(session.keyMustWait('e', 18, 0));
    EXPECT_FALSE(session.processKey(0xff08, evBackspace, 0));
    later();
    EXPECT_TRUE(session.keyCommitBlocked('e', 18, 0));
    session.surroundingText("ab", 2, 2);
    EXPECT_FALSE(session.keyCommitBlocked('e', 18, 0));
    EXPECT_FALSE(session.keyMustWait('e', 18, 0));
    // A commit likewise: the client would keep only the second of two it
    // has not handled yet ("See" -> "Se").
    EXPECT_TRUE(session.processKey('e', 18, 0));
    now += std::chrono::milliseconds(200);
    EXPECT_TRUE(session.keyCommitBlocked('e', 18, 0));
    session.surroundingText("abe", 3, 3);
    EXPECT_FALSE(session.keyMustWait('e', 18, 0));
    session.focusIn("gtk4-im:test");
    EXPECT_TRUE(session.processKey('a', evA, 0));
    EXPECT_FALSE(session.keyMustWait('b', 48, 0));
}

// GNOME Shell moves the focus out and back in now and then and sends an
// unchanged purpose or text no second time; a password field sends its text
// masked or not at all. In every one of them a typed capital is committed as
// typed (passed, it would take the Shift held as it lands), and the keys of
// a field not known to hold no secret never reach the pipeline.
TEST_F(SessionFixture, OnTheShellPathEveryFieldGetsItsCharactersAsTypedAndASecretOneNoneOfThePipeline) {
    session.shellPath().clock = [this] { return now; };
    now += std::chrono::hours(1);
    const auto typeCapital = [this](std::uint32_t keysym, std::uint32_t code) {
        now += ShellKeyPath::settleTime;
        EXPECT_TRUE(session.processKey(keysym, code, M::shift)) << "committed as typed";
        EXPECT_TRUE(session.processKey(keysym, code, M::shift | M::release));
    };
    session.focusIn("gnome-shell");
    session.surroundingText("Dear", 4, 4);
    session.processKey('a', evA, 0);
    EXPECT_EQ(seen.size(), 1u);
    // Out and back in, nothing sent again: committed, kept from the pipeline
    // until the field's text says what it is.
    session.focusOut();
    session.focusIn("fake");
    session.focusIn("gnome-shell");
    seen.clear();
    typeCapital('I', 23);
    EXPECT_TRUE(seen.empty());
    session.surroundingText("DearaI", 6, 6);
    ASSERT_EQ(seen.size(), 1u) << "the pipeline hears of it once the text shows";
    EXPECT_EQ(seen[0].key.text, "I");
    now += ShellKeyPath::settleTime;
    session.processKey('n', 49, 0);
    EXPECT_EQ(seen.size(), 2u);

    // A password field: its capitals committed too, its text dropped unread,
    // and it stays one across the shell's focus churn.
    seen.clear();
    session.focusIn("gnome-shell");
    session.contentType(purposePassword, 0);
    typeCapital('S', 31);
    session.surroundingText("S", 1, 1);
    EXPECT_FALSE(session.field().haveSurroundingText);
    EXPECT_EQ(session.field().surrounding.text, "");
    EXPECT_TRUE(session.keyMustWait('e', 18, 0)) << "a key right behind the commit waits for its own";
    session.focusOut();
    session.focusIn("fake");
    session.focusIn("gnome-shell");
    EXPECT_TRUE(session.field().isSecure());
    typeCapital('W', 17);
    session.surroundingText("SW", 2, 2);
    EXPECT_TRUE(seen.empty());
    // Leaving it the daemon sends free form again.
    session.focusIn("gnome-shell");
    session.contentType(0, 0);
    EXPECT_FALSE(session.field().isSecure());
}

// GNOME Shell's client keeps the last of commits that come together: held
// characters answered with an accept go in the accept's own commit.
TEST(ShellKeyPathCommits, HeldCharactersGoInTheCommitOfAnAcceptAnsweredWithThem) {
    struct Recording final : EngineActions {
        std::vector<std::string> commits;
        bool attached() const override { return true; }
        void showGhostPreedit(std::string_view) override {}
        void hidePreedit() override {}
        void refreshGhostPreedit() override {}
        void commit(std::string_view text) override { commits.emplace_back(text); }
        void deleteSurroundingText(std::int32_t, std::uint32_t) override {}
        void requestSurroundingText() override {}
        void forwardKey(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    } engine;
    ImeSession session{engine};
    const auto now = std::chrono::steady_clock::now();
    session.clock = session.shellPath().clock = [now] { return now; };
    session.onKey = [&session](const KeyPress& press) {
        if (press.key.kind != KeyKind::tab) return false;
        session.commit("def");  // the inserter's accept
        return true;
    };
    session.focusIn("gnome-shell");
    session.surroundingText("abc", 3, 3);
    session.heldKeysBegin();
    EXPECT_TRUE(session.processKey(0x20, 57, 0));
    EXPECT_TRUE(session.processKey(0xff09, evTab, 0));
    session.heldKeysEnd();
    EXPECT_EQ(engine.commits, std::vector<std::string>{" def"});
}

}  // namespace
}  // namespace murvel::InputMethod
