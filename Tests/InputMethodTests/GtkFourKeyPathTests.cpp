// GTK 4's key path driven directly: which keys the engine types or deletes
// itself, which wait for the tree's word on the field's lines, and the Tab a
// view takes for itself while the ghost stands.

#include "InputMethod/GtkFourKeyPath.hpp"
#include "Support/KeyPathHostFake.hpp"
#include "Support/RecordingEngine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvel::InputMethod {
namespace {

using namespace std::chrono_literals;
namespace M = ModifierState;

constexpr std::uint32_t aSym = 0x61, returnSym = 0xff0d, backSpaceSym = 0xff08;
constexpr std::uint32_t evA = 30, evReturn = 28, evTab = 15, evBackSpace = 14;

struct GtkFourPath : ::testing::Test {
    RecordingEngine engine;
    KeyPathHostFake host;
    GtkFourKeyPath path{engine, host};

    void enter(std::string text = {}, std::optional<bool> lines = false) {
        host.enter(ClientKind::gtk4, std::move(text));
        host.lines = lines;
        path.enterField();
    }
    bool press(std::uint32_t keysym, std::uint32_t evdev, std::uint32_t state = 0) {
        return host.press(path, keysym, evdev, state);
    }
    ClientKeyPath::Report report(std::string text) { return host.report(path, std::move(text)); }
};

// The engine deletes only what it is sure the client's own BackSpace would:
// one plain character, with no selection that may stand unseen.
TEST_F(GtkFourPath, DeletesItselfOnlyWhereTheBackSpaceIsSure) {
    enter("ab");
    EXPECT_FALSE(press(backSpaceSym, evBackSpace)) << "after the focus a selection may stand";
    EXPECT_TRUE(press(aSym, evA));
    EXPECT_TRUE(press(backSpaceSym, evBackSpace)) << "right after our commit, which replaced any selection";
    EXPECT_FALSE(press(backSpaceSym, evBackSpace, M::control)) << "a word's deletion is the client's";
    EXPECT_EQ(engine.sent, (std::vector<std::string>{"commit a", "delete 1"}));

    EXPECT_TRUE(press(aSym, evA));
    path.reset();
    host.state.surroundingStale = true;
    EXPECT_FALSE(press(backSpaceSym, evBackSpace)) << "after a click the caret is unknown";

    // A field with no text yet: what is before the caret is what we typed.
    enter();
    engine.sent.clear();
    EXPECT_TRUE(press(aSym, evA));
    EXPECT_TRUE(press(backSpaceSym, evBackSpace));
    EXPECT_FALSE(press(backSpaceSym, evBackSpace)) << "nothing of ours is left to delete";
    EXPECT_EQ(engine.sent, (std::vector<std::string>{"commit a", "delete 1"}));
}

// Return and Tab type into a text view and act in an entry; until the tree
// says which the field is, they wait, at most the longest wait.
TEST_F(GtkFourPath, ReturnAndTabFollowTheFieldsLines) {
    struct Case {
        std::optional<bool> lines;
        std::uint32_t keysym, evdev;
        bool committed;
    };
    for (const Case c : {Case{true, returnSym, evReturn, true}, Case{true, tabKeysym, evTab, true},
                         Case{false, returnSym, evReturn, false}, Case{false, tabKeysym, evTab, false}}) {
        enter("ab", c.lines);
        engine.sent.clear();
        EXPECT_FALSE(path.mustWait(c.keysym, c.evdev, 0));
        EXPECT_EQ(press(c.keysym, c.evdev), c.committed) << c.keysym;
        EXPECT_EQ(engine.sent.size(), c.committed ? 1u : 0u) << c.keysym;
    }

    enter("ab", std::nullopt);
    EXPECT_TRUE(path.mustWait(returnSym, evReturn, 0));
    EXPECT_FALSE(path.mustWait(aSym, evA, 0)) << "only a line break or a tab waits";
    host.clock += GtkFourKeyPath::longestLineBreakWait - 1ms;
    EXPECT_TRUE(path.commitBlocked(returnSym, evReturn, 0));
    host.clock += 1ms;
    EXPECT_FALSE(path.commitBlocked(returnSym, evReturn, 0));
    EXPECT_FALSE(press(returnSym, evReturn)) << "it goes on unknown: passed, as in an entry";

    // A Tab that waited is no shortcut for a ghost that came meanwhile.
    enter("ab", std::nullopt);
    EXPECT_TRUE(path.mustWait(tabKeysym, evTab, 0));
    host.ghost = true;
    KeyPress tab = KeyPress{classifiedKey(tabKeysym, 0)};
    tab.keyCode = 48;
    path.prepareKey(tab, tabKeysym, 0);
    EXPECT_EQ(tab.key.kind, KeyKind::other);
    EXPECT_EQ(tab.keyCode, -1);
    EXPECT_FALSE(path.mustWait(tabKeysym, evTab, 0)) << "pressed with a ghost standing, a Tab takes it";
}

// What the tree said of a field holds when its input context comes back,
// while the tree, busy after the focus move, says nothing yet.
TEST_F(GtkFourPath, AFieldsLinesAreRememberedByItsInputContext) {
    host.context = "/org/freedesktop/IBus/InputContext_7";
    enter("ab", true);
    EXPECT_FALSE(path.mustWait(returnSym, evReturn, 0));
    enter("ab", std::nullopt);
    EXPECT_FALSE(path.mustWait(returnSym, evReturn, 0));
    EXPECT_TRUE(press(returnSym, evReturn)) << "a text view's line break, committed";
    host.context = "/org/freedesktop/IBus/InputContext_8";
    enter("ab", std::nullopt);
    EXPECT_TRUE(path.mustWait(returnSym, evReturn, 0)) << "another field is not known";
}

// Blanks that turn up at the caret with no key of ours while the ghost
// stands were a Tab the view took: taken back and handed to the pipeline,
// or put back when it has nothing to accept. Blanks sooner than a person
// answers the ghost were typed before it.
TEST_F(GtkFourPath, ATabTheViewTookIsTakenBack) {
    for (const bool accepted : {true, false}) {
        enter("ab");
        engine.sent.clear();
        host.handed.clear();
        host.takes = accepted;
        host.ghost = true;
        path.ghostChanged(true);
        host.clock += GtkFourKeyPath::tabReactionTime;
        const std::string blanks = "    ";
        EXPECT_EQ(report("ab" + blanks), ClientKeyPath::Report::tabTaken);
        ASSERT_EQ(host.handed.size(), 1u);
        EXPECT_EQ(host.handed[0].key.kind, KeyKind::tab);
        const std::vector<std::string> expected =
            accepted ? std::vector<std::string>{"delete 4"} : std::vector<std::string>{"delete 4", "commit " + blanks};
        EXPECT_EQ(engine.sent, expected);
    }

    host.handed.clear();
    enter("ab");
    host.ghost = true;
    path.ghostChanged(true);
    host.clock += GtkFourKeyPath::tabReactionTime - 1ms;
    EXPECT_EQ(report("ab\t"), ClientKeyPath::Report::carryOn) << "typed before the ghost came";

    enter("ab");
    path.ghostChanged(true);
    host.clock += GtkFourKeyPath::tabReactionTime;
    EXPECT_FALSE(press(0xff51, 39)) << "Left: the client's own key";
    EXPECT_EQ(report("ab\t"), ClientKeyPath::Report::carryOn) << "a key the client handled may have typed it";
    EXPECT_EQ(host.handed.size(), 0u);
}

// A hidden entry that shows its mask only after the first keys: the
// characters committed before it are the engine's to delete as well.
TEST_F(GtkFourPath, ASecretFieldsBackSpacesDeleteWhatWasTypedBeforeItsMask) {
    enter();
    EXPECT_TRUE(press(aSym, evA));
    EXPECT_TRUE(press(aSym, evA));
    host.state.purpose = 8;  // IBUS_INPUT_PURPOSE_PASSWORD
    ASSERT_TRUE(host.state.isSecure());
    engine.sent.clear();
    EXPECT_TRUE(path.secretKey(backSpaceSym, evBackSpace, 0));
    EXPECT_TRUE(path.secretKey(aSym, evA, 0));
    EXPECT_TRUE(path.secretKey(backSpaceSym, evBackSpace, 0));
    EXPECT_TRUE(path.secretKey(backSpaceSym, evBackSpace, 0));
    EXPECT_FALSE(path.secretKey(backSpaceSym, evBackSpace, 0)) << "what it would delete is unknown";
    EXPECT_EQ(engine.sent, (std::vector<std::string>{"delete 1", "commit a", "delete 1", "delete 1"}));

    EXPECT_TRUE(path.secretKey(aSym, evA, 0));
    EXPECT_FALSE(path.secretKey(0xff51, 39, 0)) << "Left: the caret may be elsewhere now";
    EXPECT_FALSE(path.secretKey(backSpaceSym, evBackSpace, 0));
}

}  // namespace
}  // namespace murvel::InputMethod
