/*
 * Translates between stored key codes and the evdev codes, X11 keysyms and Qt key values that name
 * the same key, and between the matching sets of modifier bits. One constant table holds a row per
 * key, and the key lookups in both directions read it, so a new key needs one row rather than a
 * change in each function. A lookup that finds nothing returns an empty optional, while the role
 * falls back to other. The modifier conversions work on bits alone and do not touch the table.
 */
#include "MurvelCore/KeyCodeTable.hpp"

#include "MurvelCore/KeystrokeShortcut.hpp"

#include <array>
#include <span>

namespace murvel::KeyCodeTable {

namespace {

// One key under each of its names. A 0 in keysym or qtKey means the key has no value there, so the
// lookups must turn 0 away. The shifted column can also hold a second keysym for the same key, as
// 0xfe20 does for Tab.
struct Row {
    std::uint16_t code;     // stored key code
    std::uint16_t evdev;    // linux/input-event-codes.h value
    std::uint32_t keysym;   // unshifted US keysym
    std::uint32_t shifted;  // shifted US keysym, 0 when it is the same key name
    int qtKey;              // Qt::Key; for keypad rows with Qt::KeypadModifier set
    bool keypad;
    KeyRole role;
};

constexpr KeyRole C = KeyRole::character;
constexpr KeyRole N = KeyRole::navigation;
constexpr KeyRole F = KeyRole::function;
constexpr KeyRole M = KeyRole::modifier;

// Qt numbers keys that print no character from 0x01000000 up, beyond the last Unicode code point,
// so qt(0x04), which is 0x01000004, cannot collide with a character key.
constexpr int qt(int offset) {
    return 0x01000000 + offset;
}

// Each stored code and each evdev number appears once. A second row with the same code would never
// be reached by rowFor, and a repeated evdev number would overwrite the earlier entry in the index
// of fromEvdev.
constexpr Row kRows[] = {
    // Letters: Qt names them by their upper-case code point.
    {0, 30, 'a', 'A', 'A', false, C},
    {11, 48, 'b', 'B', 'B', false, C},
    {8, 46, 'c', 'C', 'C', false, C},
    {2, 32, 'd', 'D', 'D', false, C},
    {14, 18, 'e', 'E', 'E', false, C},
    {3, 33, 'f', 'F', 'F', false, C},
    {5, 34, 'g', 'G', 'G', false, C},
    {4, 35, 'h', 'H', 'H', false, C},
    {34, 23, 'i', 'I', 'I', false, C},
    {38, 36, 'j', 'J', 'J', false, C},
    {40, 37, 'k', 'K', 'K', false, C},
    {37, 38, 'l', 'L', 'L', false, C},
    {46, 50, 'm', 'M', 'M', false, C},
    {45, 49, 'n', 'N', 'N', false, C},
    {31, 24, 'o', 'O', 'O', false, C},
    {35, 25, 'p', 'P', 'P', false, C},
    {12, 16, 'q', 'Q', 'Q', false, C},
    {15, 19, 'r', 'R', 'R', false, C},
    {1, 31, 's', 'S', 'S', false, C},
    {17, 20, 't', 'T', 'T', false, C},
    {32, 22, 'u', 'U', 'U', false, C},
    {9, 47, 'v', 'V', 'V', false, C},
    {13, 17, 'w', 'W', 'W', false, C},
    {7, 45, 'x', 'X', 'X', false, C},
    {16, 21, 'y', 'Y', 'Y', false, C},
    {6, 44, 'z', 'Z', 'Z', false, C},
    // Digit row.
    {18, 2, '1', '!', '1', false, C},
    {19, 3, '2', '@', '2', false, C},
    {20, 4, '3', '#', '3', false, C},
    {21, 5, '4', '$', '4', false, C},
    {23, 6, '5', '%', '5', false, C},
    {22, 7, '6', '^', '6', false, C},
    {26, 8, '7', '&', '7', false, C},
    {28, 9, '8', '*', '8', false, C},
    {25, 10, '9', '(', '9', false, C},
    {29, 11, '0', ')', '0', false, C},
    // Punctuation; 0xfe50 is dead_grave, the key above Tab on many European layouts.
    {27, 12, '-', '_', '-', false, C},
    {24, 13, '=', '+', '=', false, C},
    {33, 26, '[', '{', '[', false, C},
    {30, 27, ']', '}', ']', false, C},
    {41, 39, ';', ':', ';', false, C},
    {39, 40, '\'', '"', '\'', false, C},
    {50, 41, '`', '~', '`', false, C},
    {42, 43, '\\', '|', '\\', false, C},
    {43, 51, ',', '<', ',', false, C},
    {47, 52, '.', '>', '.', false, C},
    {44, 53, '/', '?', '/', false, C},
    // The ISO key left of Z prints differently on every layout: known by position only.
    {10, 86, 0, 0, 0, false, C},
    {49, 57, ' ', 0, ' ', false, C},
    // Editing keys.
    {36, 28, 0xff0d, 0, qt(0x04), false, KeyRole::returnKey},
    {48, 15, 0xff09, 0xfe20, qt(0x01), false, KeyRole::tab},
    {51, 14, 0xff08, 0, qt(0x03), false, KeyRole::deletion},
    {53, 1, 0xff1b, 0, qt(0x00), false, KeyRole::escape},
    {117, 111, 0xffff, 0, qt(0x07), false, KeyRole::deletion},
    {114, 110, 0xff63, 0, qt(0x06), false, KeyRole::other},  // Insert sits where Help is
    // Navigation.
    {115, 102, 0xff50, 0, qt(0x10), false, N},
    {119, 107, 0xff57, 0, qt(0x11), false, N},
    {116, 104, 0xff55, 0, qt(0x16), false, N},
    {121, 109, 0xff56, 0, qt(0x17), false, N},
    {123, 105, 0xff51, 0, qt(0x12), false, N},
    {124, 106, 0xff53, 0, qt(0x14), false, N},
    {125, 108, 0xff54, 0, qt(0x15), false, N},
    {126, 103, 0xff52, 0, qt(0x13), false, N},
    // Function keys.
    {122, 59, 0xffbe, 0, qt(0x30), false, F},
    {120, 60, 0xffbf, 0, qt(0x31), false, F},
    {99, 61, 0xffc0, 0, qt(0x32), false, F},
    {118, 62, 0xffc1, 0, qt(0x33), false, F},
    {96, 63, 0xffc2, 0, qt(0x34), false, F},
    {97, 64, 0xffc3, 0, qt(0x35), false, F},
    {98, 65, 0xffc4, 0, qt(0x36), false, F},
    {100, 66, 0xffc5, 0, qt(0x37), false, F},
    {101, 67, 0xffc6, 0, qt(0x38), false, F},
    {109, 68, 0xffc7, 0, qt(0x39), false, F},
    {103, 87, 0xffc8, 0, qt(0x3a), false, F},
    {111, 88, 0xffc9, 0, qt(0x3b), false, F},
    {105, 183, 0xffca, 0, qt(0x3c), false, F},
    {107, 184, 0xffcb, 0, qt(0x3d), false, F},
    {113, 185, 0xffcc, 0, qt(0x3e), false, F},
    {106, 186, 0xffcd, 0, qt(0x3f), false, F},
    {64, 187, 0xffce, 0, qt(0x40), false, F},
    {79, 188, 0xffcf, 0, qt(0x41), false, F},
    {80, 189, 0xffd0, 0, qt(0x42), false, F},
    {90, 190, 0xffd1, 0, qt(0x43), false, F},
    // Keypad: Qt reports the main key's value with the keypad modifier.
    {82, 82, 0xffb0, 0, '0', true, C},
    {83, 79, 0xffb1, 0, '1', true, C},
    {84, 80, 0xffb2, 0, '2', true, C},
    {85, 81, 0xffb3, 0, '3', true, C},
    {86, 75, 0xffb4, 0, '4', true, C},
    {87, 76, 0xffb5, 0, '5', true, C},
    {88, 77, 0xffb6, 0, '6', true, C},
    {89, 71, 0xffb7, 0, '7', true, C},
    {91, 72, 0xffb8, 0, '8', true, C},
    {92, 73, 0xffb9, 0, '9', true, C},
    {65, 83, 0xffae, 0, '.', true, C},
    {67, 55, 0xffaa, 0, '*', true, C},
    {69, 78, 0xffab, 0, '+', true, C},
    {78, 74, 0xffad, 0, '-', true, C},
    {75, 98, 0xffaf, 0, '/', true, C},
    {81, 117, 0xffbd, 0, '=', true, C},
    {76, 96, 0xff8d, 0, qt(0x05), true, KeyRole::returnKey},
    // Modifiers; 0xffe7/0xffe8 (Meta) and 0xfe03 (AltGr) fold into their neighbours.
    {56, 42, 0xffe1, 0, qt(0x20), false, M},
    {60, 54, 0xffe2, 0, 0, false, M},
    {59, 29, 0xffe3, 0, qt(0x21), false, M},
    {62, 97, 0xffe4, 0, 0, false, M},
    {58, 56, 0xffe9, 0xffe7, qt(0x23), false, M},
    {61, 100, 0xffea, 0xfe03, qt(0x1103), false, M},
    {55, 125, 0xffeb, 0, qt(0x53), false, M},
    {54, 126, 0xffec, 0, qt(0x54), false, M},
    {57, 58, 0xffe5, 0, qt(0x24), false, M},
};

// Keysyms and Qt keys that name a key already in the table another way.
struct Alias {
    std::uint32_t value;
    std::uint16_t code;
};
// The row for code 50 already uses its shifted column for "~", so dead_grave needs an entry here.
constexpr Alias kKeysymAliases[] = {{0xfe50, 50}, {0xffe8, 55}};
// Read only after the rows have failed to match, so Enter with the keypad flag is found as 76 in
// its own row and becomes 36 only without the flag.
constexpr Alias kQtAliases[] = {
    {static_cast<std::uint32_t>(qt(0x02)), 48},    // Backtab is Shift+Tab
    {static_cast<std::uint32_t>(qt(0x1250)), 50},  // Dead_Grave
    {static_cast<std::uint32_t>(qt(0x22)), 55},    // Meta: Super on X11
    {static_cast<std::uint32_t>(qt(0x05)), 36},    // Enter without the keypad flag
};

// Returns a pointer into the constant table, valid for the whole run, or null for a code without a
// row, such as 63. Callers must test it before use.
const Row* rowFor(std::uint16_t code) {
    for (const Row& row : kRows) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

}  // namespace

std::optional<std::uint16_t> fromEvdev(std::uint32_t evdevCode) {
    // Called for every key press: a flat index built once.
    static const std::array<std::int32_t, 256> index = [] {
        std::array<std::int32_t, 256> table{};
        // Code 0 is a real key (A), so an empty slot is marked -1. The elements are signed 32-bit
        // to hold that mark beside the full 16-bit range of codes.
        table.fill(-1);
        // The subscript is unchecked, so every evdev number in the table must stay below 256; the
        // largest now is 190.
        for (const Row& row : kRows) table[row.evdev] = row.code;
        return table;
    }();
    // The size test must come first, as it guards the subscript. Evdev 30 gives code 0, 200 finds
    // an empty slot, and 300 lies past the end; the last two give no result.
    if (evdevCode >= index.size() || index[evdevCode] < 0) return std::nullopt;
    return static_cast<std::uint16_t>(index[evdevCode]);
}

std::optional<std::uint32_t> toEvdev(std::uint16_t keyCode) {
    if (const Row* row = rowFor(keyCode)) return row->evdev;
    return std::nullopt;
}

std::optional<std::uint16_t> fromKeysym(std::uint32_t keysym) {
    // The ISO key's row has keysym 0 and many rows have 0 in the shifted column, so without this
    // test a 0 would be taken for a real key.
    if (keysym == 0) return std::nullopt;
    for (const Row& row : kRows) {
        if (row.keysym == keysym) return row.code;
    }
    // Shifted symbols only after every unshifted one, so that "+" (shifted "=")
    // never hides a keypad or layout key that prints it unshifted.
    for (const Row& row : kRows) {
        // "+" is 0x2b, which no row has as its unshifted keysym, so it is found here beside "="
        // and gives 24. The keypad plus is 0xffab and has already matched as 69.
        if (row.shifted == keysym) return row.code;
    }
    for (const Alias& alias : kKeysymAliases) {
        if (alias.value == keysym) return alias.code;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> toKeysym(std::uint16_t keyCode) {
    const Row* row = rowFor(keyCode);
    // Code 10 has a row but no keysym, so it gives no result, just like an unknown code.
    if (row == nullptr || row->keysym == 0) return std::nullopt;
    return row->keysym;
}

std::optional<std::uint16_t> fromQtKey(int qtKey, bool keypad) {
    // Three rows hold 0 for want of a Qt key of their own: the ISO key, right Shift and right
    // Control. A 0 must not select the first of them.
    if (qtKey == 0) return std::nullopt;
    for (const Row& row : kRows) {
        // The flag has to match as well as the value: '1' gives 83 with the flag and 18 without
        // it.
        if (row.qtKey == qtKey && row.keypad == keypad) return row.code;
    }
    // The keypad branch calls this function again with the flag off, so it recurses once at most.
    // Left arrow with the flag has no keypad row and gives 123 that way.
    if (!keypad) {
        // Qt reports Shift+1 as Key_Exclam: the shifted symbol's code point.
        for (const Row& row : kRows) {
            // The 0x80 limit keeps this to rows whose Qt key is a plain character. Other rows may
            // hold a keysym in the shifted column, such as 0xfe20, which is not a Qt value and
            // must not be compared with one.
            if (row.qtKey != 0 && row.qtKey < 0x80 && !row.keypad && row.shifted == static_cast<std::uint32_t>(qtKey)) {
                return row.code;
            }
        }
    } else {
        // Keys that are not on the keypad still come with the flag from some keyboards.
        if (auto code = fromQtKey(qtKey, false)) return code;
    }
    for (const Alias& alias : kQtAliases) {
        if (alias.value == static_cast<std::uint32_t>(qtKey)) return alias.code;
    }
    return std::nullopt;
}

// The result carries no keypad flag: codes 18 and 83 both give '1', so converting back needs the
// flag supplied separately.
std::optional<int> toQtKey(std::uint16_t keyCode) {
    const Row* row = rowFor(keyCode);
    if (row == nullptr || row->qtKey == 0) return std::nullopt;
    return row->qtKey;
}

KeyRole role(std::uint16_t keyCode) {
    if (keyCode == 63) return KeyRole::modifier;  // Fn has no evdev counterpart but is still a modifier
    if (const Row* row = rowFor(keyCode)) return row->role;
    return KeyRole::other;
}

// State 0x5 sets shift and control, giving 0x60000. Either Super bit sets command, and bits not
// tested here, such as 0x10, are dropped.
std::uint64_t flagsFromX11State(std::uint32_t state) {
    std::uint64_t flags = 0;
    if (state & 0x1) flags |= EventFlags::shift;
    if (state & 0x2) flags |= EventFlags::capsLock;
    if (state & 0x4) flags |= EventFlags::control;
    if (state & 0x8) flags |= EventFlags::option;
    if (state & (0x40 | (1u << 26))) flags |= EventFlags::command;
    return flags;
}

// 0x06000000 becomes 0x60000, shift with control. The keypad bit is kept as numericPad, which a
// KeystrokeShortcut masks out again.
std::uint64_t flagsFromQtModifiers(std::uint32_t modifiers) {
    std::uint64_t flags = 0;
    if (modifiers & 0x02000000) flags |= EventFlags::shift;
    if (modifiers & 0x04000000) flags |= EventFlags::control;
    if (modifiers & 0x08000000) flags |= EventFlags::option;
    if (modifiers & 0x10000000) flags |= EventFlags::command;
    if (modifiers & 0x20000000) flags |= EventFlags::numericPad;
    return flags;
}

// Only the four shortcut modifiers are carried over; capsLock and numericPad leave no bit in the
// result, so a round trip through Qt bits loses them.
std::uint32_t qtModifiersFromFlags(std::uint64_t flags) {
    std::uint32_t modifiers = 0;
    if (flags & EventFlags::shift) modifiers |= 0x02000000;
    if (flags & EventFlags::control) modifiers |= 0x04000000;
    if (flags & EventFlags::option) modifiers |= 0x08000000;
    if (flags & EventFlags::command) modifiers |= 0x10000000;
    return modifiers;
}

// The order of the tests fixes the order of the prefixes: code 48 with flags 0x60000 reads
// "Ctrl+Shift+Tab". Other flag bits add nothing.
std::string linuxDisplayString(std::uint16_t keyCode, std::uint64_t flags) {
    std::string text;
    if (flags & EventFlags::control) text += "Ctrl+";
    if (flags & EventFlags::option) text += "Alt+";
    if (flags & EventFlags::shift) text += "Shift+";
    if (flags & EventFlags::command) text += "Super+";
    switch (keyCode) {
        // keyName calls 51 "Delete" and 117 "Fwd Delete", so both need their own case here. Codes
        // 114 and 10 would otherwise read "Key 114" and "Key 10".
        case deleteBackward:
            return text + "Backspace";
        case forwardDelete:
            return text + "Delete";
        case 114:
            return text + "Insert";
        case 10:
            return text + "<";
        default:
            return text + KeystrokeShortcut::keyName(keyCode);
    }
}

}  // namespace murvel::KeyCodeTable
