/*
 * Turns a shortcut into text for display and into JSON and back. Names come from two constant
 * tables, with a numbered fallback so that each code has one. Reading JSON checks types and ranges
 * before it builds the shortcut, whose constructor then masks the flags.
 */
#include "MurvelCore/KeystrokeShortcut.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace murvel {

namespace {

constexpr std::array<std::pair<std::uint16_t, const char*>, 28> kSpecialKeys = {{
    {36, "Return"},      {48, "Tab"},     {49, "Space"},   {50, "`"},       {51, "Delete"},     {53, "Esc"},
    {76, "Enter"},       {96, "F5"},      {97, "F6"},      {98, "F7"},      {99, "F3"},         {100, "F8"},
    {101, "F9"},         {103, "F11"},    {109, "F10"},    {111, "F12"},    {115, "Home"},      {116, "Page Up"},
    {117, "Fwd Delete"}, {118, "F4"},     {119, "End"},    {120, "F2"},     {121, "Page Down"}, {122, "F1"},
    {123, "\u2190"},     {124, "\u2192"}, {125, "\u2193"}, {126, "\u2191"},
}};

// ANSI layout, indexed by key code; empty where the code has no entry.
constexpr std::array<const char*, 48> kAnsiKeys = {
    "A", "S", "D", "F", "H", "G", "Z", "X", "C", "V", "",   "B", "Q", "W", "E", "R",
    "Y", "T", "1", "2", "3", "4", "6", "5", "=", "9", "7",  "-", "8", "0", "]", "O",
    "U", "[", "I", "P", "",  "L", "J", "'", "K", ";", "\\", ",", "/", "N", "M", ".",
};

}  // namespace

// Named keys are searched first, then the ANSI table by index. Code 0 gives "A", 48 lies past that
// table but is named "Tab", and 10 has an empty entry and gives "Key 10".
std::string KeystrokeShortcut::keyName(std::uint16_t code) {
    for (const auto& [special, name] : kSpecialKeys) {
        if (special == code) return name;
    }
    if (code < kAnsiKeys.size() && kAnsiKeys[code][0] != '\0') return kAnsiKeys[code];
    return "Key " + std::to_string(code);
}

std::string KeystrokeShortcut::displayString() const {
    std::string text;
    if (modifierFlags & EventFlags::control) text += "\u2303";
    if (modifierFlags & EventFlags::option) text += "\u2325";
    if (modifierFlags & EventFlags::shift) text += "\u21E7";
    // The Super key: its symbol on Linux keyboards and desktops (the "command" flag here).
    if (modifierFlags & EventFlags::command) text += "\u2756";
    return text + keyName(keyCode);
}

void to_json(nlohmann::json& json, const KeystrokeShortcut& shortcut) {
    json = nlohmann::json{{"keyCode", shortcut.keyCode}, {"modifierFlags", shortcut.modifierFlags}};
}

// A missing key makes at() throw. The target is assigned last, so a rejected value leaves it
// unchanged.
void from_json(const nlohmann::json& json, KeystrokeShortcut& shortcut) {
    const nlohmann::json& code = json.at("keyCode");
    const nlohmann::json& flags = json.at("modifierFlags");
    if (!code.is_number_integer() || !flags.is_number_integer()) {
        throw nlohmann::json::type_error::create(302, "a shortcut holds integer keyCode and modifierFlags", &json);
    }
    // The unsigned form is tested on its own because a value above the signed 64-bit range could
    // turn negative if read as signed.
    if (code.is_number_unsigned() ? code.get<std::uint64_t>() > 0xFFFF
                                  : code.get<std::int64_t>() < 0 || code.get<std::int64_t>() > 0xFFFF) {
        throw nlohmann::json::out_of_range::create(406, "keyCode lies outside 0 to 65535", &json);
    }
    // A negative number would wrap to a huge unsigned one in the conversion below.
    if (!flags.is_number_unsigned() && flags.get<std::int64_t>() < 0) {
        throw nlohmann::json::out_of_range::create(406, "modifierFlags is negative", &json);
    }
    // The constructor drops bits outside modifierMask: stored flags 0x30000 become 0x20000.
    shortcut = KeystrokeShortcut(static_cast<std::uint16_t>(code.get<std::int64_t>()), flags.get<std::uint64_t>());
}

}  // namespace murvel
