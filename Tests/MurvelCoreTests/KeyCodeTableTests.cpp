/*
 * Checks the conversions between a stored key code and the numbers that evdev, X11 and Qt use for
 * the same key, plus what follows from a code: its role, its modifiers and its display text. The
 * stored code is the hub, and each source converts to it and back. Main names are tested in both
 * directions, while shifted and alternative names are tested only on the way in, since several of
 * them lead to one code.
 */
#include "MurvelCore/KeyCodeTable.hpp"

#include "MurvelCore/KeystrokeShortcut.hpp"

#include <gtest/gtest.h>

#include <set>

namespace murvel {
namespace {

using namespace KeyCodeTable;

// One physical key seen through every source Linux offers.
TEST(KeyCodeTable, EachSourceFindsTheSameKey) {
    // Each row must hold both ways, so the letter rows give the lower-case keysym but the
    // upper-case Qt key: code 0 is 'a' for X11 and 'A' for Qt. The keypad flag is needed because
    // Qt gives both zeros the number '0'; only the flag separates 82 from 29.
    struct Case {
        std::uint16_t code;
        std::uint32_t evdev;
        std::uint32_t keysym;
        int qtKey;
        bool keypad;
    } cases[] = {
        {48, 15, 0xff09, 0x01000001, false},  // Tab, the stored preset
        {50, 41, '`', '`', false},            // the key above Tab
        {53, 1, 0xff1b, 0x01000000, false},   // Escape
        {0, 30, 'a', 'A', false},
        {40, 37, 'k', 'K', false},
        {29, 11, '0', '0', false},
        {82, 82, 0xffb0, '0', true},          // keypad 0 is not the main 0
        {76, 96, 0xff8d, 0x01000005, true},   // keypad Enter
        {51, 14, 0xff08, 0x01000003, false},  // Backspace
        {117, 111, 0xffff, 0x01000007, false},
        {123, 105, 0xff51, 0x01000012, false},
        {122, 59, 0xffbe, 0x01000030, false},  // F1
        {111, 88, 0xffc9, 0x0100003b, false},  // F12
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fromEvdev(c.evdev), c.code) << c.code;
        EXPECT_EQ(toEvdev(c.code), c.evdev) << c.code;
        EXPECT_EQ(fromKeysym(c.keysym), c.code) << c.code;
        EXPECT_EQ(toKeysym(c.code), c.keysym) << c.code;
        EXPECT_EQ(fromQtKey(c.qtKey, c.keypad), c.code) << c.code;
        EXPECT_EQ(toQtKey(c.code), c.qtKey) << c.code;
    }
}

TEST(KeyCodeTable, EveryStoredCodeHasOneEvdevCodeAndBack) {
    // Holds stored codes already reached. A failed insert means that two evdev codes share one
    // stored code, and then toEvdev could lead back to only one of them.
    std::set<std::uint32_t> seen;
    for (std::uint32_t evdev = 0; evdev < 300; ++evdev) {
        const auto code = fromEvdev(evdev);
        if (!code) continue;
        EXPECT_TRUE(seen.insert(*code).second) << "two evdev codes for " << *code;
        EXPECT_EQ(toEvdev(*code), evdev);
    }
    // Unmapped evdev codes are skipped above, so without this bound an empty table would pass.
    EXPECT_GT(seen.size(), 100u);
}

TEST(KeyCodeTable, ShiftedAndAlternativeNames) {
    EXPECT_EQ(fromKeysym('A'), 0);
    // Shifted characters lead to the key that carries them on a US layout, so '!' gives the same
    // code as the digit 1 key.
    EXPECT_EQ(fromKeysym('!'), 18);
    EXPECT_EQ(fromKeysym('~'), grave);
    EXPECT_EQ(fromKeysym('+'), 24);      // the = key, not keypad plus
    EXPECT_EQ(fromKeysym(0xffab), 69);   // KP_Add
    EXPECT_EQ(fromKeysym(0xfe20), tab);  // ISO_Left_Tab: Shift+Tab
    EXPECT_EQ(fromKeysym(0xfe50), grave);
    EXPECT_EQ(fromQtKey('!'), 18);
    EXPECT_EQ(fromQtKey('~'), grave);
    EXPECT_EQ(fromQtKey(0x01000002), tab);    // Backtab
    EXPECT_EQ(fromQtKey(0x01001250), grave);  // Dead_Grave
    EXPECT_EQ(fromQtKey('K', true), 40);      // keypad flag on a main key
    EXPECT_EQ(fromEvdev(86), 10);             // the ISO key is known by position only
    // A code that came from fromEvdev may still have no keysym, so callers must handle the empty
    // result.
    EXPECT_EQ(toKeysym(10), std::nullopt);
    for (std::uint32_t unknown : {0u, 0x1234u, 0xffffffu}) {
        EXPECT_EQ(fromKeysym(unknown), std::nullopt) << unknown;
        EXPECT_EQ(fromQtKey(static_cast<int>(unknown)), std::nullopt) << unknown;
    }
    EXPECT_EQ(fromEvdev(0), std::nullopt);
    // 70000 does not fit in 16 bits; it has to be refused, not cut down to 4464 and looked up.
    EXPECT_EQ(fromEvdev(70000), std::nullopt);
    EXPECT_EQ(toEvdev(65535), std::nullopt);
}

TEST(KeyCodeTable, Roles) {
    // A code without a role of its own, such as 999, comes back as other, not as character.
    struct Case {
        std::uint16_t code;
        KeyRole role;
    } cases[] = {
        {0, KeyRole::character},  {49, KeyRole::character},   {82, KeyRole::character},   {48, KeyRole::tab},
        {53, KeyRole::escape},    {51, KeyRole::deletion},    {117, KeyRole::deletion},   {36, KeyRole::returnKey},
        {76, KeyRole::returnKey}, {126, KeyRole::navigation}, {115, KeyRole::navigation}, {96, KeyRole::function},
        {56, KeyRole::modifier},  {55, KeyRole::modifier},    {57, KeyRole::modifier},    {63, KeyRole::modifier},
        {114, KeyRole::other},    {999, KeyRole::other},
    };
    for (const Case& c : cases) EXPECT_EQ(role(c.code), c.role) << c.code;
    // The dereference relies on evdev code 125 having a stored code.
    EXPECT_TRUE(isModifierKey(*fromEvdev(125)));  // Super
    EXPECT_FALSE(isModifierKey(tab));
}

TEST(KeyCodeTable, Modifiers) {
    // X11 packs the modifiers as bits, so 0x1 | 0x4 is shift plus control. Mod1 (0x8) is taken as
    // option and Mod4 (0x40) as command, the usual places of Alt and Super.
    EXPECT_EQ(flagsFromX11State(0x1 | 0x4), EventFlags::shift | EventFlags::control);
    EXPECT_EQ(flagsFromX11State(0x8 | 0x2), EventFlags::option | EventFlags::capsLock);
    EXPECT_EQ(flagsFromX11State(0x40), EventFlags::command);
    EXPECT_EQ(flagsFromX11State(1u << 26), EventFlags::command);  // IBus SUPER
    EXPECT_EQ(flagsFromX11State(0x10 | (1u << 30)), 0u);          // NumLock and key release are no modifiers
    const std::uint32_t qtAll = 0x02000000 | 0x04000000 | 0x08000000 | 0x10000000;
    EXPECT_EQ(flagsFromQtModifiers(qtAll), KeystrokeShortcut::modifierMask);
    // The four Qt bits must survive the way to flags and back without loss.
    EXPECT_EQ(qtModifiersFromFlags(flagsFromQtModifiers(qtAll)), qtAll);
    EXPECT_EQ(flagsFromQtModifiers(0x20000000), EventFlags::numericPad);
    // A keypad key recorded with the pad flag still stores only the four modifiers.
    EXPECT_EQ(KeystrokeShortcut(82, flagsFromQtModifiers(0x20000000 | 0x02000000)).modifierFlags, EventFlags::shift);
}

TEST(KeyCodeTable, LinuxDisplayStrings) {
    EXPECT_EQ(linuxDisplayString(tab, 0), "Tab");
    // The flags are a bit set, so the order of the names is set by the function and not by the
    // caller.
    EXPECT_EQ(linuxDisplayString(40, EventFlags::control | EventFlags::shift), "Ctrl+Shift+K");
    EXPECT_EQ(linuxDisplayString(deleteBackward, EventFlags::option), "Alt+Backspace");
    EXPECT_EQ(linuxDisplayString(forwardDelete, EventFlags::command), "Super+Delete");
    EXPECT_EQ(linuxDisplayString(grave, 0), "`");
    EXPECT_EQ(linuxDisplayString(1000, 0), "Key 1000");
}

}  // namespace
}  // namespace murvel
