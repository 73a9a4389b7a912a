#pragma once

// What a key press from the input method means to the pipeline. Pure: the
// keysym, the modifier state and the key's Unicode value come in as numbers,
// so no IBus header is needed to classify or to test.

#include <cstdint>
#include <string>

namespace murvel::InputMethod {

enum class KeyKind {
    character,  // `text` holds what the key produced
    tab,
    escape,
    deletion,
    navigation,
    other,
    modifierOnly,  // Shift, Control, AltGr… pressed alone: not a key press to the pipeline
};

struct ClassifiedKey {
    KeyKind kind = KeyKind::other;
    std::string text;  // UTF-8, only for `character`
};

// X11/IBus modifier state bits.
namespace ModifierState {
inline constexpr std::uint32_t shift = 1u << 0;
inline constexpr std::uint32_t lock = 1u << 1;
inline constexpr std::uint32_t control = 1u << 2;
inline constexpr std::uint32_t mod1 = 1u << 3;  // Alt
inline constexpr std::uint32_t mod4 = 1u << 6;  // Super
inline constexpr std::uint32_t mod5 = 1u << 7;  // AltGr (ISO_Level3_Shift)
inline constexpr std::uint32_t super = 1u << 26;
inline constexpr std::uint32_t hyper = 1u << 27;
inline constexpr std::uint32_t meta = 1u << 28;
inline constexpr std::uint32_t release = 1u << 30;
}  // namespace ModifierState

// `unicode` is the keysym's character (ibus_keyval_to_unicode), 0 when none.
// The keysym table comes before the modifier test, so Ctrl+BackSpace is a
// deletion and Shift+Tab (ISO_Left_Tab) a tab. Control, Alt and Super make
// any other key `other`; AltGr does not, its characters are characters.
ClassifiedKey classifyKey(std::uint32_t keysym, std::uint32_t state, char32_t unicode);

// The keys of a dead-key or Compose sequence, which the client's toolkit
// composes into what it alone knows.
class ComposeSequence {
public:
    // Whether the key starts a sequence or is one of its keys.
    bool take(std::uint32_t keysym) {
        constexpr std::uint32_t multiKey = 0xff20, deadFirst = 0xfe50, deadLast = 0xfe93;
        if (keysym == multiKey || (keysym >= deadFirst && keysym <= deadLast)) {
            keysLeft_ = keysym == multiKey ? 2 : 1;
            return true;
        }
        if (keysLeft_ == 0) return false;
        --keysLeft_;
        return true;
    }
    // Keys of the sequence are still to come.
    bool active() const { return keysLeft_ > 0; }
    void clear() { keysLeft_ = 0; }

private:
    int keysLeft_ = 0;
};

// UTF-8 of one scalar; empty for surrogates and values past U+10FFFF.
std::string utf8(char32_t scalar);

}  // namespace murvel::InputMethod
