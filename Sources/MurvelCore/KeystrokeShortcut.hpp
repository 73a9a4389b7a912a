#pragma once

// One key with a set of modifiers: the keys that accept, dismiss, force or
// pause suggestions. Key codes and flag bits keep the layout the stored
// settings use, so that a saved shortcut means the same key everywhere.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace murvel {

// A keyboard event's flag set. Only the four modifier bits matter to a
// shortcut; Caps Lock, the function key and the rest are ignored.
struct EventFlags {
    std::uint64_t rawValue = 0;

    static constexpr std::uint64_t capsLock = 0x10000;
    static constexpr std::uint64_t shift = 0x20000;
    static constexpr std::uint64_t control = 0x40000;
    static constexpr std::uint64_t option = 0x80000;
    static constexpr std::uint64_t command = 0x100000;
    static constexpr std::uint64_t numericPad = 0x200000;
    static constexpr std::uint64_t function = 0x800000;

    friend bool operator==(const EventFlags&, const EventFlags&) = default;
};

struct KeystrokeShortcut {
    static constexpr std::uint64_t modifierMask = 0x1e0000;

    std::uint16_t keyCode = 0;
    std::uint64_t modifierFlags = 0;  // never holds a bit outside modifierMask

    constexpr KeystrokeShortcut() = default;
    constexpr KeystrokeShortcut(std::uint16_t keyCode_, std::uint64_t modifierFlags_)
        : keyCode(keyCode_), modifierFlags(modifierFlags_ & modifierMask) {}
    constexpr KeystrokeShortcut(std::uint16_t keyCode_, EventFlags flags)
        : KeystrokeShortcut(keyCode_, flags.rawValue) {}

    static constexpr EventFlags normalized(EventFlags flags) { return EventFlags{flags.rawValue & modifierMask}; }
    constexpr EventFlags flags() const { return EventFlags{modifierFlags}; }

    // Runs for every key-down event against every bound shortcut: two
    // comparisons, no allocation.
    constexpr bool matches(std::int64_t eventKeyCode, EventFlags eventFlags) const {
        return eventKeyCode >= 0 && eventKeyCode <= 0xFFFF && static_cast<std::uint16_t>(eventKeyCode) == keyCode &&
               (eventFlags.rawValue & modifierMask) == modifierFlags;
    }

    // Modifier symbols in the order ⌃⌥⇧❖ (❖: Super), then the key's name.
    std::string displayString() const;
    static std::string keyName(std::uint16_t keyCode);

    static constexpr KeystrokeShortcut tab() { return KeystrokeShortcut(48, std::uint64_t{0}); }
    static constexpr KeystrokeShortcut escape() { return KeystrokeShortcut(53, std::uint64_t{0}); }
    // The key above Tab.
    static constexpr KeystrokeShortcut grave() { return KeystrokeShortcut(50, std::uint64_t{0}); }

    friend bool operator==(const KeystrokeShortcut&, const KeystrokeShortcut&) = default;
};

// {"keyCode": 0…65535, "modifierFlags": unsigned}; both keys required.
void to_json(nlohmann::json& json, const KeystrokeShortcut& shortcut);
void from_json(const nlohmann::json& json, KeystrokeShortcut& shortcut);

}  // namespace murvel

template <>
struct std::hash<murvel::KeystrokeShortcut> {
    std::size_t operator()(const murvel::KeystrokeShortcut& shortcut) const noexcept {
        return std::hash<std::uint64_t>{}((shortcut.modifierFlags << 16) ^ shortcut.keyCode);
    }
};
