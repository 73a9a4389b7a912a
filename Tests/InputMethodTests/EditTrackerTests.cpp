/*
 * Exercises the arithmetic on a field's text and caret, then the bookkeeping of edits sent to a
 * client that has not reported them yet. Edits enter through note() as a count to erase and a text
 * to insert; settle() compares a report with the text known before it, drops the edits it shows
 * and says whose change it was. The tests that keep a tracker carry its state from step to step,
 * so their calls cannot be reordered.
 */
#include "InputMethod/EditTracker.hpp"

#include <gtest/gtest.h>

namespace murvel::InputMethod {
namespace {

using Settled = EditTracker::Settled;

FieldText at(std::string text, std::uint32_t cursor) {
    return {std::move(text), cursor, cursor};
}

FieldText selected(std::string text, std::uint32_t cursor, std::uint32_t anchor) {
    return {std::move(text), cursor, anchor};
}

TEST(FieldText, ScalarOffsetsOverMultibyteText) {
    const std::string text = "a\u00e9\U0001F600b";  // 4 scalars, 5 UTF-16 units
    EXPECT_EQ(scalarCount(text), 4u);
    EXPECT_EQ(utf16Offset(text, 3), 4);
    EXPECT_EQ(utf16Offset(text, 10), 5);  // clamped
    EXPECT_EQ(scalarSlice(text, 3, 1), "\u00e9\U0001F600");
    EXPECT_EQ(scalarAt(text, 2), U'\U0001F600');
    EXPECT_EQ(scalarAt(text, 4), 0u);
    // Caret 3 and anchor 1 select the two middle scalars, so the insert starts at 1 and the caret
    // ends behind it, at 1 + 2 = 3.
    FieldText f{text, 3, 1};
    f.replaceSelection("xy");
    EXPECT_EQ(f, at("axyb", 3));
    f.eraseBeforeCaret(5);  // more than there is
    EXPECT_EQ(f, at("b", 0));
}

// The client reports one commit behind another: each report settles the
// edits it shows, and the expected text is always the one all of them give.
TEST(EditTracker, LateReportsSettleOurEditsInOrder) {
    EditTracker t;
    const FieldText base = at("ca", 2);
    t.note({0, "f"});
    t.note({0, "\u00e9"});
    t.note({1, {}});
    EXPECT_EQ(t.expected(base), at("caf", 3));
    EXPECT_EQ(t.settle(&base, base), Settled::unchanged);
    const FieldText one = at("caf", 3);
    EXPECT_EQ(t.settle(&base, one), Settled::ours);
    // Just the first edit settles, although "caf" is also what all three give together. The é and
    // its erasure must stay pending, or the next report, which shows the é, could not be matched.
    EXPECT_EQ(t.count(), 2u);
    EXPECT_EQ(t.expected(one), at("caf", 3));
    // A report that skips one still shows ours; then the client's own change.
    const FieldText deleted = at("caf", 3);
    EXPECT_EQ(t.settle(&one, at("caf\u00e9", 4)), Settled::ours);
    EXPECT_EQ(t.settle(nullptr, deleted), Settled::other) << "an erase can only be matched against a known base";
    EXPECT_TRUE(t.inFlight());
}

TEST(EditTracker, EditsNoTextExplainsAreGivenUp) {
    EditTracker t;
    const FieldText base = at("x", 1);
    t.note({0, "q"});
    // Stops one short of the limit: the edit survives these reports, and the next unexplained text
    // drops it.
    for (int i = 1; i < EditTracker::maxUnexplainedTexts; ++i) {
        EXPECT_EQ(t.settle(&base, at("other", 5)), Settled::other);
        EXPECT_TRUE(t.inFlight());
    }
    EXPECT_EQ(t.settle(&base, at("other", 5)), Settled::other);
    EXPECT_FALSE(t.inFlight());
    // With no base (a reset), a text ending in all we typed shows it all.
    t.note({0, "ab"});
    t.note({0, "c"});
    // The match ends at the caret, not at the end of the text: the four scalars before it are
    // "xabc", which end in "ab" + "c".
    EXPECT_EQ(t.settle(nullptr, FieldText{"xabc tail", 4, 4}), Settled::ours);
    EXPECT_FALSE(t.inFlight());
}

// Null means BackSpace is sure; otherwise the string says why not. An equal caret and anchor do
// not suffice: a fresh tracker suspects a selection until an edit of ours is noted, and a client
// key brings the doubt back.
TEST(EditTracker, BackSpaceIsSureOnlyOverOnePlainCharacterWithNoSelection) {
    EditTracker t;
    EXPECT_STREQ(t.whyBackSpaceIsUnsure(at("ab", 2)), "a selection may stand");
    t.note({0, "b"});
    EXPECT_EQ(t.whyBackSpaceIsUnsure(at("a", 1)), nullptr);
    // The pending "b" lands before the combining accent, and the two then form one character of
    // two scalars.
    EXPECT_STREQ(t.whyBackSpaceIsUnsure(at("\u0301", 0)), "not one plain character") << "reckoned after the edit";
    t.note({0, "\u00e9"});
    EXPECT_STREQ(t.whyBackSpaceIsUnsure(at("a", 1)), "not one plain character");
    t.noteClientKey();
    EXPECT_STREQ(t.whyBackSpaceIsUnsure(at("a", 1)), "a selection may stand");
}

TEST(EditTracker, TabFillIsBlanksAtTheCaretAndNothingElse) {
    struct Case {
        const char* name;
        FieldText before, now;
        std::optional<std::string> fill;
    } cases[] = {
        {"a tab", at("ab cd", 2), at("ab\t cd", 3), "\t"},
        {"spaces to the stop", at("ab", 2), at("ab  ", 4), "  "},
        {"after multibyte text", at("\u00e9", 1), at("\u00e9\t", 2), "\t"},
        {"a letter", at("ab", 2), at("abx", 3), std::nullopt},
        {"a selection before", selected("ab", 2, 0), at("ab\t", 3), std::nullopt},
        {"the rest changed too", at("ab cd", 2), at("ab\t ce", 3), std::nullopt},
        {"elsewhere than the caret", at("ab", 1), at("a\tb", 1), std::nullopt},
        {"more blanks than a tab stop", at("", 0), at(std::string(17, ' '), 17), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(EditTracker::tabFill(c.before, c.now), c.fill) << c.name;
}

}  // namespace
}  // namespace murvel::InputMethod
