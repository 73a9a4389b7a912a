#include "InputMethod/KeyClassification.hpp"

#include "MurvelBase/Unicode.hpp"

namespace murvel::InputMethod {

namespace {

bool isModifierKeysym(std::uint32_t keysym) {
    return (keysym >= 0xffe1 && keysym <= 0xffee)     // Shift_L … Hyper_R, Caps_Lock, Meta, Alt, Super
           || (keysym >= 0xfe01 && keysym <= 0xfe0f)  // ISO_Lock, ISO_Level3_Shift/Latch/Lock, group keys
           || (keysym >= 0xfe11 && keysym <= 0xfe13)  // ISO_Level5_Shift/Latch/Lock
           || keysym == 0xff7e                        // Mode_switch
           || keysym == 0xff7f;                       // Num_Lock
}

bool isLineBreak(char32_t c) {
    return (c >= 0x0a && c <= 0x0d) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isControlCharacter(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

}  // namespace

std::string utf8(char32_t c) {
    // A keysym that maps to no scalar value types nothing (not U+FFFD).
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {};
    std::string out;
    Unicode::appendScalar(out, c);
    return out;
}

ClassifiedKey classifyKey(std::uint32_t keysym, std::uint32_t state, char32_t unicode) {
    switch (keysym) {
        case 0xff09:  // Tab
        case 0xfe20:  // ISO_Left_Tab (Shift+Tab)
        case 0xff89:  // KP_Tab
            return {KeyKind::tab, {}};
        case 0xff1b:
            return {KeyKind::escape, {}};
        case 0xff08:  // BackSpace
        case 0xffff:  // Delete
        case 0xff9f:  // KP_Delete
            return {KeyKind::deletion, {}};
        case 0xff50:
        case 0xff51:
        case 0xff52:
        case 0xff53:
        case 0xff54:  // Home, arrows
        case 0xff55:
        case 0xff56:
        case 0xff57:
        case 0xff58:  // Page Up/Down, End, Begin
        case 0xff95:
        case 0xff96:
        case 0xff97:
        case 0xff98:
        case 0xff99:  // keypad Home, arrows
        case 0xff9a:
        case 0xff9b:
        case 0xff9c:
        case 0xff9d:  // keypad Page Up/Down, End, Begin
            return {KeyKind::navigation, {}};
        default:
            break;
    }
    if (isModifierKeysym(keysym)) return {KeyKind::modifierOnly, {}};
    constexpr std::uint32_t commandLike = ModifierState::control | ModifierState::mod1 | ModifierState::mod4 |
                                          ModifierState::super | ModifierState::hyper | ModifierState::meta;
    if (state & commandLike) return {KeyKind::other, {}};
    if (unicode == 0 || isLineBreak(unicode) || isControlCharacter(unicode)) return {KeyKind::other, {}};
    std::string text = utf8(unicode);
    if (text.empty()) return {KeyKind::other, {}};
    return {KeyKind::character, std::move(text)};
}

}  // namespace murvel::InputMethod
