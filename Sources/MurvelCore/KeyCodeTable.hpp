#pragma once

// The one mapping between the keys Linux reports (evdev codes, X11 keysyms,
// Qt key values) and the positional key codes that a stored
// `KeystrokeShortcut` holds. Pure data: no X11, IBus or Qt header is needed,
// the platform values are written as numbers.
//
// Stored key codes name a physical key position (the key above Tab is 50 on
// every layout), so the evdev code, which is positional too, is the lookup
// of choice; keysyms and Qt keys are for sources that give nothing else.
// The numbers are the original design's positional codes, kept so that stored
// shortcuts stay valid; on Linux each stands for the evdev key at that place.

#include <cstdint>
#include <optional>
#include <string>

namespace murvel::KeyCodeTable {

// Stored key codes of the keys the pipeline treats specially.
inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t grave = 50;  // the key above Tab
inline constexpr std::uint16_t deleteBackward = 51;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t keypadEnter = 76;
inline constexpr std::uint16_t forwardDelete = 117;
inline constexpr std::uint16_t leftArrow = 123;
inline constexpr std::uint16_t rightArrow = 124;
inline constexpr std::uint16_t downArrow = 125;
inline constexpr std::uint16_t upArrow = 126;

// What a key is, for classifying a key press.
enum class KeyRole {
    character,  // letters, digits, punctuation, space, keypad digits and operators
    tab,
    escape,
    deletion,    // Backspace and forward Delete
    returnKey,   // Return and keypad Enter
    navigation,  // arrows, Home, End, Page Up, Page Down
    function,    // F1 to F20
    modifier,    // Shift, Control, Alt, Super, Caps Lock
    other,       // Insert/Help and anything the table does not know
};

// Evdev code (the IBus `keycode`, the X keycode minus 8) to stored code.
std::optional<std::uint16_t> fromEvdev(std::uint32_t evdevCode);
std::optional<std::uint32_t> toEvdev(std::uint16_t keyCode);

// X11 keysym to stored code. Letters in either case and the shifted symbols
// of the US layout ("!" on the 1 key, "~" on the key above Tab) map to their
// key; Shift+Tab (ISO_Left_Tab) and dead_grave map as well.
std::optional<std::uint16_t> fromKeysym(std::uint32_t keysym);
// The unshifted US keysym of a stored code (lower-case letters).
std::optional<std::uint32_t> toKeysym(std::uint16_t keyCode);

// Qt::Key value to stored code. `keypad` is whether Qt::KeypadModifier was
// set, which tells keypad digits and operators from the main keys.
std::optional<std::uint16_t> fromQtKey(int qtKey, bool keypad = false);
std::optional<int> toQtKey(std::uint16_t keyCode);

KeyRole role(std::uint16_t keyCode);
// Modifier keys alone (Shift, Control, Alt, Super, Caps Lock, Fn) never make a shortcut.
inline bool isModifierKey(std::uint16_t keyCode) {
    return role(keyCode) == KeyRole::modifier;
}

// Modifier state to the shortcut flag bits (EventFlags): Shift → shift,
// Control → control, Alt → option, Super → command; Caps Lock → capsLock.
// X11/IBus state: Shift 0x1, Lock 0x2, Control 0x4, Mod1 0x8, Mod4 0x40,
// IBus SUPER 1<<26.
std::uint64_t flagsFromX11State(std::uint32_t state);
// Qt::KeyboardModifiers: Shift 0x02000000, Control 0x04000000, Alt
// 0x08000000, Meta (Super) 0x10000000, Keypad 0x20000000.
std::uint64_t flagsFromQtModifiers(std::uint32_t modifiers);
std::uint32_t qtModifiersFromFlags(std::uint64_t flags);

// A shortcut as this desktop writes it: "Ctrl+Alt+Shift+Super+Tab". Key
// names come from `KeystrokeShortcut::keyName`, except the arrows and a few
// keys whose Linux names differ ("Backspace", "Delete", "Enter", "Insert").
std::string linuxDisplayString(std::uint16_t keyCode, std::uint64_t flags);

}  // namespace murvel::KeyCodeTable
