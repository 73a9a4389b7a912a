/*
 * Builds key events and sorts raw key presses into kinds. classify asks KeyCodeTable for the key's
 * role first and looks at modifiers and produced text only when the table gives none of the four
 * special roles. What passes those tests goes through character, the factory here that fills in
 * text.
 */
#include "MurvelAppCore/KeyEvent.hpp"

#include "MurvelCore/KeyCodeTable.hpp"
#include "MurvelBase/Unicode.hpp"

namespace murvel {

// Only an absent key code brings in the kind's default; an explicit −1 is kept, so a tab event
// built with −1 holds −1 and not 48.
KeyEvent::KeyEvent(Kind kind_, EventFlags modifiers_, std::optional<std::int64_t> keyCode_)
    : kind(kind_), modifiers(modifiers_), keyCode(keyCode_.value_or(defaultKeyCode(kind_))) {}

KeyEvent KeyEvent::character(std::string text, EventFlags modifiers, std::int64_t keyCode) {
    KeyEvent event(Kind::character, modifiers, keyCode);
    event.text = std::move(text);
    return event;
}

std::int64_t KeyEvent::defaultKeyCode(Kind kind) {
    switch (kind) {
        case Kind::tab:
            return KeyCodeTable::tab;
        case Kind::escape:
            return KeyCodeTable::escape;
        case Kind::deletion:
            return KeyCodeTable::deleteBackward;
        case Kind::navigation:
            return KeyCodeTable::leftArrow;
        case Kind::character:
        case Kind::other:
            return -1;
    }
    return -1;
}

KeyEvent KeyEvent::classify(std::uint16_t keyCode, EventFlags modifiers, std::string_view produced) {
    const auto code = static_cast<std::int64_t>(keyCode);
    switch (KeyCodeTable::role(keyCode)) {
        case KeyCodeTable::KeyRole::tab:
            return KeyEvent(Kind::tab, modifiers, code);
        case KeyCodeTable::KeyRole::escape:
            return KeyEvent(Kind::escape, modifiers, code);
        case KeyCodeTable::KeyRole::deletion:
            return KeyEvent(Kind::deletion, modifiers, code);
        case KeyCodeTable::KeyRole::navigation:
            return KeyEvent(Kind::navigation, modifiers, code);
        default:
            break;
    }
    constexpr std::uint64_t chordBits = EventFlags::command | EventFlags::control | EventFlags::option;
    // Modifiers outside these three bits do not stop a key from being a character. The empty test
    // comes before the prefix is taken, so the line-break check has at least one byte to look at.
    if ((modifiers.rawValue & chordBits) != 0 || produced.empty() ||
        Unicode::isLineBreak(Unicode::prefix(produced, 1))) {
        return KeyEvent(Kind::other, modifiers, code);
    }
    return character(std::string(produced), modifiers, code);
}

}  // namespace murvel
