/*
 * Checks how CorpusSlicer turns a document into evaluation cases: it sorts the usable caret
 * offsets by caret type, finds those that follow a formulaic phrase, and picks cases under quotas,
 * a minimum separation, a difficulty reserve and a seed. One short mail is the worked example that
 * several tests share. Plain rescans of the text act as a second implementation to hold the
 * slicer's lists against, and the other tests cover large inputs, unusable texts and id order.
 */
#include "EvalKit/CorpusSlicer.hpp"

#include "MurvelBase/Unicode.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace murvel {
namespace {

EvalDocument document(std::string id, std::string text) {
    EvalDocument d;
    d.id = std::move(id);
    d.domain = "email";
    d.text = std::move(text);
    return d;
}

const std::string mailText =
    "Hi Dana,\n\nThanks so much for the quick reply. I wanted to confirm the schedule for Thursday. Let me know if "
    "the room is still free, and I will send the agenda tonight.\n\nBest,\nSam";

TEST(CorpusSlicer, WorkedMailExample) {
    const EvalDocument mail = document("mail-1", mailText);
    const Characters chars(mail.text);
    ASSERT_EQ(chars.count(), 178u);
    const SlicingSpec spec;
    const auto byType = CorpusSlicer::candidates(chars, spec);
    // The five lists hold 7 + 3 + 2 + 127 + 32 = 171 of the 177 offsets inside the text. Left out
    // are 1, with a single character before it, and 7, 8, 166, 167 and 177, whose gold has fewer
    // than two non-white characters before the blank line or the end.
    EXPECT_EQ(byType[0].size(), 7u);  // shortPrefix
    EXPECT_EQ(byType[1].size(), 3u);  // afterNewline
    EXPECT_EQ(byType[2], (std::vector<std::size_t>{46, 93}));
    EXPECT_EQ(byType[3].size(), 127u);  // midWord
    EXPECT_EQ(byType[4].size(), 32u);   // wordStart
    EXPECT_EQ(CorpusSlicer::formulaicOffsets(chars, byType, spec),
              (std::vector<std::size_t>{28, 29, 57, 58, 104, 105}));

    const auto cases = CorpusSlicer::slice(mail, spec);
    ASSERT_EQ(cases.size(), 4u);
    struct Expected {
        const char* id;
        CaretType type;
        Difficulty difficulty;
    };
    // Cases come back ordered by id as text, so #115 precedes #58. As numbers the carets are 9,
    // 58, 115 and 175, with gaps of 49, 57 and 60, which all meet the default separation of 40.
    // Caret 9 follows a newline yet counts as shortPrefix, so that type wins over afterNewline.
    const Expected expected[] = {{"mail-1#115", CaretType::midWord, Difficulty::open},
                                 {"mail-1#175", CaretType::afterNewline, Difficulty::open},
                                 {"mail-1#58", CaretType::wordStart, Difficulty::formulaic},
                                 {"mail-1#9", CaretType::shortPrefix, Difficulty::open}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cases[i].id, expected[i].id);
        EXPECT_EQ(cases[i].caretType, expected[i].type) << expected[i].id;
        EXPECT_EQ(cases[i].difficulty, expected[i].difficulty) << expected[i].id;
        EXPECT_EQ(cases[i].documentID, "mail-1");
        EXPECT_FALSE(cases[i].expectNone);
        EXPECT_TRUE(cases[i].textAfterCursor.empty());
    }
    EXPECT_EQ(cases[1].gold, "Sam");
    EXPECT_TRUE(cases[2].prefix.ends_with("I wanted to "));
    EXPECT_EQ(cases[3].prefix, "Hi Dana,\n");
    EXPECT_EQ(cases[3].gold.substr(0, 1), "\n");
    // The same inputs give the same cases.
    EXPECT_EQ(CorpusSlicer::slice(mail, spec), cases);
}

// Straight scans of the window and prefix, as the rules read: the slicer's
// precomputed sums must give the same answers at every offset.
std::size_t scannedGoldNonWhitespace(const Characters& chars, std::size_t from, int budget) {
    const std::size_t end = std::min(chars.count(), from + static_cast<std::size_t>(budget));
    std::size_t count = 0;
    for (std::size_t t = from; t < end; ++t) {
        // A blank line ends the window only when both newlines lie inside it. With a budget of 1
        // at the first newline there is no break, but the count is still 0 because a newline is
        // white space.
        if (t + 1 < end && chars[t] == "\n" && chars[t + 1] == "\n") break;
        if (!Unicode::isWhitespace(chars[t])) ++count;
    }
    return count;
}

std::string scannedGoldText(const Characters& chars, std::size_t from, int budget) {
    std::string window(chars.range(from, std::min(chars.count(), from + static_cast<std::size_t>(budget))));
    if (const auto cut = window.find("\n\n"); cut != std::string::npos) window.resize(cut);
    return window;
}

std::size_t scannedTrimmedCount(const Characters& chars, std::size_t offset) {
    std::size_t from = 0;
    while (from < offset && Unicode::isWhitespace(chars[from])) ++from;
    // Stopping at from, not at zero, makes a prefix that is empty or all white space count as 0.
    std::size_t to = offset;
    while (to > from && Unicode::isWhitespace(chars[to - 1])) --to;
    return to - from;
}

TEST(CorpusSlicer, WindowsMatchStraightScans) {
    std::string longTail;
    for (int i = 0; i < 26; ++i) longTail += "and then the rest of ";
    const std::string texts[] = {
        mailText,
        "  \t lead\r\n\nCR LF break\n\n\nthen more\r\n",
        "Thank you for   \n\nthe help. Let me know   soon " + longTail + "I wanted to  ",
        "a lot of" + std::string(600, ' ') + "words a lot of xxxxxxxxxxxxxxxxxxxxxxxx",
        "one of the \t\n" + std::string(700, '\t') + " \n one of them \t" + std::string(510, ' '),
        "\n\n\n"};
    for (const std::string& text : texts) {
        const Characters chars(text);
        for (const int budget : {1, 2, 5, 200, std::numeric_limits<int>::max()}) {
            SlicingSpec spec;
            spec.goldChars = budget;
            CorpusSlicer::Candidates expected;
            std::vector<std::size_t> expectedFormulaic;
            const auto views = chars.views();
            for (std::size_t k = 0; k <= chars.count(); ++k) {
                // Each of these lays out the whole text: the long texts check the slicer's own lists only.
                if (chars.count() < 200) {
                    ASSERT_EQ(CorpusSlicer::goldNonWhitespace(chars, k, budget),
                              scannedGoldNonWhitespace(chars, k, budget))
                        << k;
                    ASSERT_EQ(CorpusSlicer::goldText(chars, k, budget), scannedGoldText(chars, k, budget)) << k;
                    ASSERT_EQ(CorpusSlicer::trimmedCount(chars, k), scannedTrimmedCount(chars, k)) << k;
                }
                // A usable caret lies strictly inside the text, with at least two non-white
                // characters in its gold window and two characters in its trimmed prefix. With a
                // budget of 1 no offset passes, so both expected results stay empty.
                if (k == 0 || k == chars.count() || scannedGoldNonWhitespace(chars, k, budget) < 2 ||
                    scannedTrimmedCount(chars, k) < 2) {
                    continue;
                }
                const CaretType type = CaretTypes::classify(views, k);
                const auto index =
                    static_cast<std::size_t>(std::find(CaretTypes::allCases.begin(), CaretTypes::allCases.end(), type) -
                                             CaretTypes::allCases.begin());
                // Offsets are added in rising order, so the comparison below also demands
                // ascending lists from the slicer.
                expected[index].push_back(k);
                if (CorpusSlicer::isFormulaicSuffix(chars, k) &&
                    classifyDifficulty(chars.prefix(k), scannedGoldText(chars, k, budget)) == Difficulty::formulaic) {
                    expectedFormulaic.push_back(k);
                }
            }
            const auto byType = CorpusSlicer::candidates(chars, spec);
            EXPECT_EQ(byType, expected) << budget;
            EXPECT_EQ(CorpusSlicer::formulaicOffsets(chars, byType, spec), expectedFormulaic) << budget;
        }
    }
}

// Reading each candidate's whole window made a large budget quadratic in the
// document's length: this document took minutes.
TEST(CorpusSlicer, LargeBudgetOverALongDocument) {
    std::string text;
    while (text.size() < 200'000) text += "Thank you for the notes. I wanted to ask about the plan, ";
    SlicingSpec spec;
    spec.goldChars = std::numeric_limits<int>::max();
    spec.minSeparation = 0;
    // This map replaces the default one, and a type it leaves out gets no cases, so the total is 5
    // + 5 = 10.
    spec.quotaPerDocument = {{"wordStart", 5}, {"midWord", 5}};
    spec.difficultyReserve = 3;
    const auto cases = CorpusSlicer::slice(document("long", text), spec);
    ASSERT_EQ(cases.size(), 10u);
    int formulaic = 0;
    for (const auto& c : cases) {
        // The text has no newline that could cut the gold, so with the largest budget each gold
        // runs to the end of the document.
        EXPECT_EQ(c.prefix + c.gold, text) << c.id;
        formulaic += c.difficulty == Difficulty::formulaic;
    }
    EXPECT_GE(formulaic, 3);
}

// Each caret in a run of white space read the whole run before it (for its class, its gold's
// first word and, after a formulaic phrase, its difficulty): slicing was quadratic in the run's
// length (this document took seven times as long under the sanitizers).
TEST(CorpusSlicer, LongRunsOfWhiteSpace) {
    // Copies of nine characters are added until there are at least 10,000, which gives 1,112
    // copies or 10,008 characters. No two newlines touch, not even where a run meets a word, so
    // the gold still reaches the end of the text.
    std::string run;
    while (run.size() < 10'000) run += "    \t   \n";
    const std::string text = run + "Thank you for" + run + "the notes. I wanted to ask about the plan." + run + "Sam";
    SlicingSpec spec;
    spec.goldChars = std::numeric_limits<int>::max();
    spec.minSeparation = 0;
    spec.difficultyReserve = 2;
    const auto cases = CorpusSlicer::slice(document("runs", text), spec);
    ASSERT_FALSE(cases.empty());
    int formulaic = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.prefix + c.gold, text) << c.id;
        formulaic += c.difficulty == Difficulty::formulaic;
    }
    EXPECT_GE(formulaic, 2);
}

TEST(CorpusSlicer, DocumentsWithoutUsableCarets) {
    const SlicingSpec spec;
    // The only inner caret of "ab" has one character on each side, where two are needed. In the
    // next text the trimmed prefix is just "a" at every inner caret.
    EXPECT_TRUE(CorpusSlicer::slice(document("d", "ab"), spec).empty());
    EXPECT_TRUE(CorpusSlicer::slice(document("d", "a \n\n\n"), spec).empty());
    SlicingSpec noBudget;
    noBudget.goldChars = 0;
    EXPECT_TRUE(CorpusSlicer::slice(document("mail-1", mailText), noBudget).empty());
}

TEST(CorpusSlicer, GoldWindowStopsAtABlankLine) {
    const Characters chars(std::string("Done.\n\nNext steps follow here"));
    // "Done." fills 0 to 4, the newlines are at 5 and 6, and "Next" starts at 7. A window from 5
    // opens on the blank line and holds nothing; one from 3 ends after "e.".
    EXPECT_EQ(CorpusSlicer::goldNonWhitespace(chars, 5, 200), 0u);
    EXPECT_EQ(CorpusSlicer::goldText(chars, 3, 200), "e.");
    EXPECT_EQ(CorpusSlicer::goldText(chars, 7, 4), "Next");
    EXPECT_EQ(CorpusSlicer::goldText(chars, 7, std::numeric_limits<int>::max()), "Next steps follow here");
    EXPECT_EQ(CorpusSlicer::trimmedCount(chars, 1), 1u);
    const auto byType = CorpusSlicer::candidates(chars, SlicingSpec{});
    for (const auto& offsets : byType) {
        for (const std::size_t k : offsets) {
            EXPECT_NE(k, 5u);
            EXPECT_GT(k, 1u);
        }
    }
}

TEST(CorpusSlicer, SeparationAndQuotas) {
    const EvalDocument mail = document("mail-1", mailText);
    for (const int separation : {40, 0}) {
        SlicingSpec spec;
        spec.minSeparation = separation;
        const auto cases = CorpusSlicer::slice(mail, spec);
        std::vector<std::size_t> offsets;
        for (const auto& c : cases) offsets.push_back(Characters(c.prefix).count());
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            for (std::size_t j = i + 1; j < offsets.size(); ++j) {
                EXPECT_NE(offsets[i], offsets[j]);
                if (separation > 0) {
                    // Cases are ordered by id text, so caret 175 can come before 58; max minus min
                    // keeps the unsigned difference from wrapping around.
                    EXPECT_GE(std::max(offsets[i], offsets[j]) - std::min(offsets[i], offsets[j]), 40u);
                }
            }
        }
        if (separation == 0) {
            EXPECT_EQ(cases.size(), 12u);
        }
    }

    // A zero quota yields nothing, not even through the reserve.
    EvalDocument noWordStart = mail;
    noWordStart.quota = std::map<std::string, int>{{"wordStart", 0}};
    for (const auto& c : CorpusSlicer::slice(noWordStart, SlicingSpec{})) {
        EXPECT_NE(c.caretType, CaretType::wordStart);
    }

    // A document's own quota changes only the type it names.
    EvalDocument moreMidWord = mail;
    moreMidWord.quota = std::map<std::string, int>{{"midWord", 5}};
    SlicingSpec spec;
    // With carets 40 apart, 178 characters have room for at most five cases of all types together.
    // Lifting the separation lets the quotas decide the counts.
    spec.minSeparation = 0;
    int midWord = 0;
    int shortPrefix = 0;
    for (const auto& c : CorpusSlicer::slice(moreMidWord, spec)) {
        midWord += c.caretType == CaretType::midWord;
        shortPrefix += c.caretType == CaretType::shortPrefix;
    }
    EXPECT_EQ(midWord, 5);
    EXPECT_EQ(shortPrefix, 1);
    // The document's entry gives 5 for midWord, while wordStart, which it does not name, falls
    // back to the spec's 4.
    EXPECT_EQ(spec.quota(CaretType::midWord, moreMidWord), 5);
    EXPECT_EQ(spec.quota(CaretType::wordStart, moreMidWord), 4);
}

TEST(CorpusSlicer, ReserveAndSeeds) {
    const EvalDocument mail = document("mail-1", mailText);
    SlicingSpec noReserve;
    noReserve.difficultyReserve = 0;
    const auto without = CorpusSlicer::slice(mail, noReserve);
    // Caret 58 is the formulaic case of the worked example. It is gone here, so the reserve
    // brought it in, not the ordinary quota.
    for (const auto& c : without) EXPECT_NE(c.id, "mail-1#58");

    SlicingSpec otherSeed;
    otherSeed.seed = 8;
    // The seed changes which candidates are picked, never which offsets are candidates, as the
    // last check shows.
    EXPECT_NE(CorpusSlicer::slice(mail, otherSeed), CorpusSlicer::slice(mail, SlicingSpec{}));
    const Characters chars(mail.text);
    EXPECT_EQ(CorpusSlicer::candidates(chars, otherSeed), CorpusSlicer::candidates(chars, SlicingSpec{}));
}

TEST(CorpusSlicer, IdsSortAsText) {
    std::string text;
    // Ten words of six characters and fifty of seven, spaces included, make 410 characters.
    // Offsets thus have one to three digits, where text order and number order differ: "d#100"
    // sorts before "d#20".
    for (int i = 0; i < 60; ++i) text += "word" + std::to_string(i) + " ";
    EvalDocument d = document("d", text);
    SlicingSpec spec;
    spec.minSeparation = 0;
    const auto cases = CorpusSlicer::slice(d, spec);
    for (std::size_t i = 1; i < cases.size(); ++i) EXPECT_LT(cases[i - 1].id, cases[i].id);
}

}  // namespace
}  // namespace murvel
