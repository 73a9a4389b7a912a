/*
 * Checks how the text of a switch becomes a value, and that the list of switches agrees with its
 * documentation. Parsing is tested on plain values, without touching the environment; the second
 * test walks the list and reads the document from the source tree.
 */
#include "MurvelBase/Switches.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace murvel {
namespace {

TEST(Switches, OneRuleForTextAndFlags) {
    // Unset and empty text both count as no value, while blanks are kept as they are.
    EXPECT_EQ(Switches::parseText(nullptr), std::nullopt);
    EXPECT_EQ(Switches::parseText(""), std::nullopt);
    EXPECT_EQ(Switches::parseText(" x "), " x ");

    struct Case {
        std::optional<std::string> text;
        bool byDefault;
        bool expected;
    };
    // Known words override the default in either letter case. Unknown text falls back to it, which
    // is why "maybe" appears with both defaults and gives true once and false once.
    const Case cases[] = {
        {std::nullopt, false, false}, {std::nullopt, true, true}, {"1", false, true},   {"On", false, true},
        {"yes", false, true},         {"TRUE", false, true},      {"0", true, false},   {"off", true, false},
        {"OFF", true, false},         {"no", true, false},        {"false", true, false}, {"maybe", true, true},
        {"maybe", false, false},      {"2", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Switches::parseFlag(c.text, c.byDefault), c.expected) << c.text.value_or("(unset)") << c.byDefault;
}

TEST(Switches, EachIsNamedOnceAndDocumented) {
    std::ifstream in(std::string(MURVEL_SOURCE_DIR) + "/docs/switches.md");
    // Stops here if the document can't be opened, or each switch would be reported as missing.
    ASSERT_TRUE(in.good());
    std::stringstream readme;
    readme << in.rdbuf();
    std::set<std::string_view> names;
    for (const auto& entry : Switches::all()) {
        // The insertion fails on a repeated name, so second is false for a duplicate.
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        EXPECT_EQ(Switches::name(entry.which), entry.name);
        EXPECT_NE(readme.str().find("| `" + std::string(entry.name) + "` |"), std::string::npos)
            << entry.name << " is missing from the table of switches in docs/switches.md";
    }
}

}  // namespace
}  // namespace murvel
