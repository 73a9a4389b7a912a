/*
 * Covers the rules that hold back suggestions where the next characters cannot be guessed, such as
 * numbers, handles, addresses and passwords. caretIsInside() judges the text before the caret
 * alone, while ghostInventsValue() judges that text together with a proposed ghost. Both care
 * about labels such as "Password:" or "my login is", whose parsing valueSlot() exposes, and both
 * let a value through when the text already contains it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MurvelCore/UnpredictableToken.hpp"

namespace murvel {
namespace {

struct Case {
    std::string text;
    bool expected;
};

TEST(UnpredictableTokenTests, CaretInsideAnUnknowableToken) {
    // Neighbouring rows differ in one trait. Years such as 1999 and 2024 pass, but 1899 and 2150
    // do not. Spaced digit groups are judged together, so "12 34" passes with four digits and "123
    // 45" fails with five. With "is", the login label needs "my" before it, not "the".
    const std::vector<Case> cases = {
        {"", false},
        {"see you ", false},
        {"line\n", false},
        {"visit http://exa", true},
        {"visit www.exa", true},
        {"half is 1/2.", true},
        {"this and/or", false},
        {"ask @jo", true},
        {"ask @", false},
        {"thanks @jo, as @jo", false},  // the handle is in view
        {"write snake_case", true},
        {"see (snake_case) then snake_case", false},
        {"e.g", false},
        {"e.g.", false},
        {"in 1999", false},
        {"in 2024", false},
        {"in 1899", true},
        {"in 2150", true},
        {"code 12345", true},
        {"pi 3.14", true},
        {"on 12-34", true},
        {"answer 42", false},
        {"qwrt", true},
        {"xkcd", true},
        {"rhythm", false},
        {"Qwrt", false},
        {"a myVar", false},
        {"a my-Var", true},
        {"a my_Var", true},
        {"AB12 CD", true},
        {"in 1999 I", false},
        {"12 34", false},
        {"123 45", true},
        {"Password: hunt", true},
        {"Password: hunter2 again, Password: hunter", false},
        {"the password hunt", false},
        {"the password hunt2", true},
        {"my login is jdoe", true},
        {"the login is jdoe", false},
        {"zip: AB", true},
        {"zip: A", false},
        {"passwords: hunt", false},
    };
    // The quotes in the message make trailing spaces and newlines visible when a case fails.
    for (const Case& c : cases)
        EXPECT_EQ(UnpredictableToken::caretIsInside(c.text), c.expected) << '"' << c.text << '"';
}

TEST(UnpredictableTokenTests, GhostThatInventsAValue) {
    struct GhostCase {
        std::string text, ghost;
        bool expected;
    };
    // A ghost that directly continues a number invents digits, even through a comma as in "1" plus
    // ",5", but a space in between breaks the link. After a PIN label a plain word counts as a
    // value; after a zip label "unknown" does not, while "90210" does.
    const std::vector<GhostCase> cases = {
        {"Total: 1", "234", true},         {"Total: 1", ",5", true},
        {"Total: 1", ", and", false},      {"Total: 1", " ,5", false},
        {"My PIN is ", "8841", true},      {"My PIN is ", "secret.", true},
        {"My PIN is ", "  ", false},       {"My PIN is 8841, again: My PIN is ", "8841.", false},  // in view
        {"the zip is ", "90210", true},    {"the zip is ", "unknown", false},
        {"My PIN is", " 1234", false},  // the caret is inside a word
        {"Hello there ", "friend", false},
    };
    for (const GhostCase& c : cases)
        EXPECT_EQ(UnpredictableToken::ghostInventsValue(c.text, c.ghost), c.expected)
            << '"' << c.text << "\" + \"" << c.ghost << '"';
}

TEST(UnpredictableTokenTests, ValueSlotsFollowTheLabelTable) {
    using UnpredictableToken::ValueSlot;
    // Pins the table size, so adding or removing a label means updating this number.
    EXPECT_EQ(UnpredictableToken::labels().size(), 71u);
    auto slot = UnpredictableToken::valueSlot({"my", "login", "is"});
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, (ValueSlot{UnpredictableToken::LabelKind::account, ValueSlot::Form::afterIs, true}));
    // Without a label word before it, "is" opens no slot.
    EXPECT_FALSE(UnpredictableToken::valueSlot({"is"}));
    EXPECT_FALSE(UnpredictableToken::valueSlot({}));
    auto colon = UnpredictableToken::valueSlot({"Account:"});
    ASSERT_TRUE(colon);
    // The label matches despite its capital and colon, and its kind differs from that of "login"
    // above.
    EXPECT_EQ(colon->kind, UnpredictableToken::LabelKind::code);
    EXPECT_EQ(colon->form, ValueSlot::Form::colon);
}

}  // namespace
}  // namespace murvel
