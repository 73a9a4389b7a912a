// Qt's key path driven directly: which keys are forwarded to keep their
// order among the commits, which wait for the client to show what was sent
// before them, and typing that bypassed the input method.

#include "InputMethod/QtKeyPath.hpp"
#include "Support/KeyPathHostFake.hpp"
#include "Support/RecordingEngine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvel::InputMethod {
namespace {

using namespace std::chrono_literals;
namespace M = ModifierState;

constexpr std::uint32_t aSym = 0x61, bSym = 0x62, returnSym = 0xff0d, backSpaceSym = 0xff08, leftSym = 0xff51,
                        escapeSym = 0xff1b;
constexpr std::uint32_t evA = 30, evB = 48, evReturn = 28, evTab = 15, evBackSpace = 14, evLeft = 105, evEsc = 1;

struct QtPath : ::testing::Test {
    RecordingEngine engine;
    KeyPathHostFake host;
    QtKeyPath path{engine, host};

    void SetUp() override { enter(); }
    void enter(std::string text = {}) {
        host.enter(ClientKind::qt, std::move(text));
        path.enterField();
    }
    bool press(std::uint32_t keysym, std::uint32_t evdev, std::uint32_t state = 0) {
        return host.press(path, keysym, evdev, state);
    }
    ClientKeyPath::Report report(std::string text) { return host.report(path, std::move(text)); }
};

// Typed characters and the plain editing keys are forwarded, and their
// releases too, even once the focus has moved on; shortcuts are the
// application's own.
TEST_F(QtPath, ForwardsTypedCharactersAndEditingKeysButNotShortcuts) {
    struct Case {
        std::uint32_t keysym, evdev, state;
        bool forwarded;
    };
    for (const Case c :
         {Case{aSym, evA, 0, true}, Case{aSym, evA, M::shift, true}, Case{backSpaceSym, evBackSpace, 0, true},
          Case{returnSym, evReturn, 0, true}, Case{tabKeysym, evTab, 0, true}, Case{leftSym, evLeft, M::shift, true},
          Case{escapeSym, evEsc, 0, true}, Case{aSym, evA, M::control, false}, Case{leftSym, evLeft, M::mod1, false},
          Case{backSpaceSym, evBackSpace, M::control, false}}) {
        enter();
        engine.sent.clear();
        EXPECT_EQ(press(c.keysym, c.evdev, c.state), c.forwarded) << c.keysym << " " << c.state;
        EXPECT_EQ(engine.sent.size(), c.forwarded ? 1u : 0u) << c.keysym << " " << c.state;
        EXPECT_EQ(path.releaseIsOurs(c.evdev), c.forwarded);
        engine.releasesForwarded.clear();
        path.keyReleased(c.keysym, c.evdev, c.state | M::release);
        EXPECT_EQ(engine.releasesForwarded.size(), c.forwarded ? 1u : 0u);
    }

    engine.releasesForwarded.clear();
    enter();
    ASSERT_TRUE(press(aSym, evA));
    enter();  // the focus moved before the key came up
    path.keyReleased(aSym, evA, M::release);
    path.keyReleased(bSym, evB, M::release);
    EXPECT_EQ(engine.releasesForwarded, (std::vector<std::uint32_t>{aSym})) << "only the forwarded key's release";
    EXPECT_FALSE(path.releaseIsOurs(evA));
}

// A key Qt handles itself it applies out of the order of its queue: the
// key after it waits until the client's text shows it, or the client has
// had the time to apply it.
TEST_F(QtPath, AKeyAfterAPassedOneWaitsUntilTheClientShowsIt) {
    enter("ab");
    EXPECT_FALSE(path.mustWait(bSym, evB, 0));
    EXPECT_FALSE(press(aSym, evA, M::control)) << "Ctrl+A: the application's";
    EXPECT_TRUE(path.mustWait(bSym, evB, 0));
    EXPECT_FALSE(path.mustWait(0xffe1, 50, 0)) << "a modifier alone";
    EXPECT_FALSE(path.mustWait(bSym, evB, M::release));
    host.clock += QtKeyPath::clientShowsWithin - 1ms;
    EXPECT_TRUE(path.mustWait(bSym, evB, 0));
    host.clock += 1ms;
    EXPECT_FALSE(path.mustWait(bSym, evB, 0));

    EXPECT_FALSE(press(aSym, evA, M::control));
    EXPECT_TRUE(path.mustWait(bSym, evB, 0));
    EXPECT_EQ(report("ab"), ClientKeyPath::Report::carryOn);
    EXPECT_TRUE(path.mustWait(bSym, evB, 0)) << "a report sent again shows nothing";
    EXPECT_EQ(report("abc"), ClientKeyPath::Report::carryOn);
    EXPECT_FALSE(path.mustWait(bSym, evB, 0)) << "a change of the client's own shows it";

    host.state.purpose = 8;  // IBUS_INPUT_PURPOSE_PASSWORD
    EXPECT_FALSE(press(aSym, evA, M::control));
    EXPECT_FALSE(path.mustWait(bSym, evB, 0)) << "a secret field's keys are answered at once";
}

// A change of the text that no key reaching us explains is typing that
// went past the input method (Qt's password fields); the reports of what
// we forwarded, however quick the keys, are not.
TEST_F(QtPath, OnlyTypingThatBypassedUsMakesTheFieldSecret) {
    enter("x");
    EXPECT_EQ(report("xy"), ClientKeyPath::Report::bypassed);

    enter("x");
    ASSERT_TRUE(press(aSym, evA));
    ASSERT_TRUE(press(tabKeysym, evTab));
    EXPECT_EQ(report("xa"), ClientKeyPath::Report::carryOn) << "the character's report";
    EXPECT_EQ(report("xa\t"), ClientKeyPath::Report::carryOn) << "the Tab's";
    EXPECT_EQ(report("xa\tz"), ClientKeyPath::Report::bypassed);

    enter("x");
    ASSERT_FALSE(press(aSym, evA, M::control));
    ASSERT_FALSE(press(aSym, evA, M::control | M::shift));
    EXPECT_EQ(report("xv"), ClientKeyPath::Report::carryOn) << "each key the client applied reports once";
    EXPECT_EQ(report("xvw"), ClientKeyPath::Report::carryOn);
    EXPECT_EQ(report("xvwq"), ClientKeyPath::Report::bypassed);
}

}  // namespace
}  // namespace murvel::InputMethod
