#pragma once

// One key-down event as the key source reports it: its kind, its modifier
// flags and its key code (the positional codes of KeyCodeTable).

#include "MurvelCore/KeystrokeShortcut.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murvel {

struct KeyEvent {
    enum class Kind { character, tab, escape, deletion, navigation, other };

    Kind kind = Kind::other;
    std::string text;  // what a `character` key produced; empty for the other kinds
    EventFlags modifiers;
    std::int64_t keyCode = -1;

    KeyEvent() = default;
    // Without a key code the kind's default is taken: tab 48, escape 53,
    // deletion 51, navigation 123, character and other −1.
    KeyEvent(Kind kind, EventFlags modifiers = {}, std::optional<std::int64_t> keyCode = std::nullopt);
    static KeyEvent character(std::string text, EventFlags modifiers = {}, std::int64_t keyCode = -1);

    static std::int64_t defaultKeyCode(Kind kind);

    bool matches(const KeystrokeShortcut& shortcut) const { return shortcut.matches(keyCode, modifiers); }
    // A shortcut that is not set never matches.
    bool matches(const std::optional<KeystrokeShortcut>& shortcut) const { return shortcut && matches(*shortcut); }

    // Classifies a key press. The key-code table decides first (so
    // Ctrl+Backspace is a deletion and Alt+Left navigation); any other key
    // held with Control, Alt or Super is `other`; a key that produced no text,
    // or text starting with a line break, is `other`; else `character`.
    static KeyEvent classify(std::uint16_t keyCode, EventFlags modifiers, std::string_view produced);

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

}  // namespace murvel
