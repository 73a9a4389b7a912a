/*
 * Runs a table of key presses through classifyKey, checking the kind and the text of each result,
 * then checks utf8 on its own with code points of each encoded length and two that cannot be
 * encoded. The tests share no state and need no session, so a new key is covered by adding a row.
 */
#include "InputMethod/KeyClassification.hpp"

#include <gtest/gtest.h>

namespace murvel::InputMethod {
namespace {

namespace M = ModifierState;

// Rows fill these fields by position, so their order must match the table: a label, the three
// arguments of classifyKey, then the two expected results.
struct Case {
    const char* name;
    std::uint32_t keysym;
    std::uint32_t state;
    // Given separately from the keysym; 0 where the key yields no character, as for F5.
    char32_t unicode;
    KeyKind kind;
    // Empty for every kind but character, even where unicode is set, as for Return.
    const char* text;
};

TEST(KeyClassification, KeysymsTimesModifiers) {
    // Shift, Caps Lock and AltGr leave a character its text, while Ctrl, Alt or Super turn it into
    // other with none. Tab, deletion and navigation keys keep their kind under modifiers:
    // Ctrl+BackSpace is still a deletion.
    const Case cases[] = {
        {"a", 0x61, 0, U'a', KeyKind::character, "a"},
        {"Shift+A", 0x41, M::shift, U'A', KeyKind::character, "A"},
        {"Caps Lock A", 0x41, M::lock, U'A', KeyKind::character, "A"},
        {"space", 0x20, 0, U' ', KeyKind::character, " "},
        {"é", 0xe9, 0, U'é', KeyKind::character, "é"},
        {"AltGr+q gives @", 0x40, M::mod5, U'@', KeyKind::character, "@"},
        {"AltGr+e gives €", 0x20ac, M::mod5, U'€', KeyKind::character, "€"},
        {"NumLock keypad 5", 0xffb5, 1u << 4, U'5', KeyKind::character, "5"},
        {"Ctrl+a", 0x61, M::control, U'a', KeyKind::other, ""},
        {"Alt+e", 0x65, M::mod1, U'e', KeyKind::other, ""},
        {"Super+a", 0x61, M::mod4, U'a', KeyKind::other, ""},
        {"IBus Super+a", 0x61, M::super, U'a', KeyKind::other, ""},
        {"Return", 0xff0d, 0, U'\r', KeyKind::other, ""},
        {"KP_Enter", 0xff8d, 0, U'\r', KeyKind::other, ""},
        {"F5", 0xffc2, 0, 0, KeyKind::other, ""},
        {"Tab", 0xff09, 0, U'\t', KeyKind::tab, ""},
        {"Shift+Tab", 0xfe20, M::shift, 0, KeyKind::tab, ""},
        {"Ctrl+Tab", 0xff09, M::control, U'\t', KeyKind::tab, ""},
        {"Escape", 0xff1b, 0, 0x1b, KeyKind::escape, ""},
        {"BackSpace", 0xff08, 0, 0x08, KeyKind::deletion, ""},
        {"Ctrl+BackSpace", 0xff08, M::control, 0x08, KeyKind::deletion, ""},
        {"Delete", 0xffff, 0, 0x7f, KeyKind::deletion, ""},
        {"KP_Delete", 0xff9f, 0, 0x7f, KeyKind::deletion, ""},
        {"Home", 0xff50, 0, 0, KeyKind::navigation, ""},
        {"Alt+Left", 0xff51, M::mod1, 0, KeyKind::navigation, ""},
        {"Shift+End", 0xff57, M::shift, 0, KeyKind::navigation, ""},
        {"Page_Down", 0xff56, 0, 0, KeyKind::navigation, ""},
        {"KP_Up", 0xff97, 0, 0, KeyKind::navigation, ""},
        {"Shift_L", 0xffe1, 0, 0, KeyKind::modifierOnly, ""},
        {"Control_R", 0xffe4, M::control, 0, KeyKind::modifierOnly, ""},
        {"Super_L", 0xffeb, 0, 0, KeyKind::modifierOnly, ""},
        {"ISO_Level3_Shift (AltGr)", 0xfe03, 0, 0, KeyKind::modifierOnly, ""},
        {"Caps_Lock", 0xffe5, 0, 0, KeyKind::modifierOnly, ""},
        {"dead_acute", 0xfe51, 0, 0, KeyKind::other, ""},
        {"a lone surrogate", 0x1000000 + 0xd800, 0, 0xd800, KeyKind::other, ""},
    };
    for (const Case& c : cases) {
        ClassifiedKey k = classifyKey(c.keysym, c.state, c.unicode);
        EXPECT_EQ(k.kind, c.kind) << c.name;
        EXPECT_EQ(k.text, c.text) << c.name;
    }
}

TEST(KeyClassification, Utf8OfScalars) {
    EXPECT_EQ(utf8(U'a'), "a");
    // U+00DF splits into 00011 and 011111, giving 0xc3 and 0x9f.
    EXPECT_EQ(utf8(U'ß'), "\xc3\x9f");
    EXPECT_EQ(utf8(U'€'), "\xe2\x82\xac");
    EXPECT_EQ(utf8(U'\U0001F600'), "\xf0\x9f\x98\x80");
    // A surrogate, like a value above 0x10FFFF, is no Unicode scalar and gives an empty string,
    // not a replacement character.
    EXPECT_EQ(utf8(0xdc00), "");
    EXPECT_EQ(utf8(0x110000), "");
}

}  // namespace
}  // namespace murvel::InputMethod
