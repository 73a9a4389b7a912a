/*
 * Checks the value type for a recorded shortcut, a 16-bit key code with modifier flags cut down to
 * command, shift, option and control. Construction and JSON decoding both apply that mask, so
 * equality, hashing and matching can work on the same reduced flags. The display text and the JSON
 * form are derived from those two fields.
 */
#include "MurvelCore/KeystrokeShortcut.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unordered_set>

namespace murvel {
namespace {

TEST(KeystrokeShortcut, KeepsOnlyTheFourModifiers) {
    const EventFlags held{EventFlags::command | EventFlags::shift | EventFlags::capsLock | EventFlags::function};
    const KeystrokeShortcut shortcut(40, held);
    EXPECT_EQ(shortcut.modifierFlags, EventFlags::command | EventFlags::shift);
    EXPECT_EQ(KeystrokeShortcut::normalized(held).rawValue, EventFlags::command | EventFlags::shift);

    // 0x120000 is command plus shift in raw form. The caps lock bit added to it must vanish on
    // decoding, or the set lookup below would miss the equal shortcut.
    const auto decoded =
        nlohmann::json{{"keyCode", 40}, {"modifierFlags", 0x120000 | EventFlags::capsLock}}.get<KeystrokeShortcut>();
    EXPECT_EQ(decoded, shortcut);
    std::unordered_set<KeystrokeShortcut> taken{shortcut, KeystrokeShortcut::tab()};
    EXPECT_TRUE(taken.contains(decoded));
}

TEST(KeystrokeShortcut, Matching) {
    // The code arrives as 64 bits and must be compared before any narrowing: 48 + 65536 cut to 16
    // bits would be 48 and pass as Tab. Caps lock is masked out first, so it does not prevent a
    // match, while shift does.
    struct Case {
        std::int64_t keyCode;
        std::uint64_t flags;
        bool matchesTab;
    } cases[] = {
        {48, 0, true},
        {48, EventFlags::capsLock, true},
        {48, EventFlags::shift, false},
        {48 + 65536, 0, false},
        {-1, 0, false},
        {53, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeystrokeShortcut::tab().matches(c.keyCode, EventFlags{c.flags}), c.matchesTab) << c.keyCode;
    }
    // Cut to 16 bits, -1 would become 65535 and match; the next line shows that 65535 itself is a
    // valid code.
    EXPECT_FALSE(KeystrokeShortcut(65535, std::uint64_t{0}).matches(-1, EventFlags{}));
    EXPECT_TRUE(KeystrokeShortcut(65535, std::uint64_t{0}).matches(65535, EventFlags{}));
}

TEST(KeystrokeShortcut, DisplayStrings) {
    // Symbols come in the order control, option, shift, command, however the flags were combined.
    // Codes without a name show their number.
    struct Case {
        KeystrokeShortcut shortcut;
        const char* text;
    } cases[] = {
        {KeystrokeShortcut::grave(), "`"},
        {KeystrokeShortcut(0, EventFlags::control | EventFlags::option), "\u2303\u2325A"},
        {KeystrokeShortcut(40, EventFlags::command | EventFlags::shift), "\u21E7\u2756K"},
        {KeystrokeShortcut(10, std::uint64_t{0}), "Key 10"},
        {KeystrokeShortcut(65, std::uint64_t{0}), "Key 65"},
        {KeystrokeShortcut(42, std::uint64_t{0}), "\\"},
        {KeystrokeShortcut(123, std::uint64_t{0}), "\u2190"},
        {KeystrokeShortcut(117, EventFlags::shift | EventFlags::control | EventFlags::option | EventFlags::command),
         "\u2303\u2325\u21E7\u2756Fwd Delete"},
        {KeystrokeShortcut::escape(), "Esc"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.shortcut.displayString(), c.text);
}

TEST(KeystrokeShortcut, JsonForm) {
    EXPECT_EQ((nlohmann::json{{"keyCode", 48}, {"modifierFlags", 0}}.get<KeystrokeShortcut>()),
              KeystrokeShortcut::tab());
    EXPECT_EQ(nlohmann::json(KeystrokeShortcut::grave()).dump(), R"({"keyCode":50,"modifierFlags":0})");
    // Both fields are required, and keyCode must be an integer from 0 to 65535: 65536 does not
    // wrap to 0 and 48.5 is not rounded.
    const nlohmann::json bad[] = {
        {{"keyCode", 48}},
        {{"modifierFlags", 0}},
        {{"keyCode", 65536}, {"modifierFlags", 0}},
        {{"keyCode", -1}, {"modifierFlags", 0}},
        {{"keyCode", "48"}, {"modifierFlags", 0}},
        {{"keyCode", 48.5}, {"modifierFlags", 0}},
    };
    for (const nlohmann::json& json : bad)
        EXPECT_THROW(json.get<KeystrokeShortcut>(), nlohmann::json::exception) << json;
}

}  // namespace
}  // namespace murvel
