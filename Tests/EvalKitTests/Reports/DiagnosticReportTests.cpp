/*
 * Checks three diagnostic reports built from one strategy of a recorded run: a histogram of
 * failure kinds, a screen for long exact continuations, and a breakdown of how suggestions go
 * wrong at their first character. Small inputs pin the counting and classifying functions, and
 * rendered reports are compared with expected text, spacing included. The boundary report also
 * needs the corpus cases, which it joins to recorded ones by id. Several inputs sit on ties or
 * thresholds, so a small change to them can move rows.
 */
#include "EvalKit/Reports/BoundaryReport.hpp"
#include "EvalKit/Reports/ContaminationReport.hpp"
#include "EvalKit/Reports/ReportRenderer.hpp"

#include "ReportFixtures.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

using namespace reportfixtures;
using BoundaryReport::Divergence;

TEST(TriageReport, WorkedExampleHistogram) {
    std::vector<RecordedCase> cases;
    for (int i = 0; i < 200; ++i) {
        RecordedCase c = recorded("c" + std::to_string(i), "d", 0, false, 0, 0);
        if (i < 30)
            c.failure = FailureTriage::Kind::empty;
        else if (i < 40)
            c.failure = FailureTriage::Kind::chatty;
        else if (i < 41)
            c.failure = FailureTriage::Kind::degenerateRepeat;
        cases.push_back(c);
    }
    // The requested strategy is not in the run, so the report falls back to raw. Thirty cases draw
    // six blocks and ten draw two; at that scale one case would draw none, but it still gets one
    // block. The 159 cases without a failure close the table without a bar.
    const std::string text = ReportRenderer::triage(run({strategy("raw", cases)}), std::string("absent"), 20);
    EXPECT_EQ(text,
              "Failure triage \u2014 raw  (200 cases)\n\n"
              "  empty                30   15.0%  \u2588\u2588\u2588\u2588\u2588\u2588\n"
              "  chatty               10    5.0%  \u2588\u2588\n"
              "  degenerateRepeat      1    0.5%  \u2588\n"
              "  (no fault)          159   79.5%\n\n"
              "Worst cases (shown, saved nothing) \u2014 the ghosts a user would have seen and ignored:");
}

TEST(TriageReport, WorstCasesEmptyStrategyAndNoStrategies) {
    // a and b tie at five shown characters, and the limit of 2 leaves room for only one after the
    // longest. The expected text gives it to b.
    RecordedCase a = recorded("a", "d", 0, true, 5, 0);
    a.suggestion = "x\ny";
    a.failure = FailureTriage::Kind::multiline;
    RecordedCase b = recorded("b", "d", 0, true, 5, 0);
    b.suggestion = "bbbbb";
    RecordedCase longest = recorded("c", "d", 0, true, 9, 0);
    longest.suggestion = "ccccccccc";
    RecordedCase notHarmful = recorded("e", "d", 3, true, 9, 3);
    const std::string text =
        ReportRenderer::triage(run({strategy("raw", {a, b, longest, notHarmful})}), std::nullopt, 2);
    EXPECT_NE(text.find("ignored:\n  [email/wordStart] -\n    got: \u201Cccccccccc\u201D\n  [email/wordStart] -\n"
                        "    got: \u201Cbbbbb\u201D"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("x\u23CEy"), std::string::npos);
    // No cases still give a full report, with 0.0% where the share would be 0 / 0.
    EXPECT_EQ(ReportRenderer::triage(run({strategy("none", {})}), std::nullopt, 20),
              "Failure triage \u2014 none  (0 cases)\n\n  (no fault)            0    0.0%\n\n"
              "Worst cases (shown, saved nothing) \u2014 the ghosts a user would have seen and ignored:");
    EXPECT_EQ(ReportRenderer::triage(run({}), std::nullopt, 20), "No strategies in this run.");
}

TEST(ContaminationReport, PercentileRoundsTheIndexHalfAway) {
    EXPECT_EQ(ContaminationReport::percentile({}, 0.5), 0);
    // The index is q × (n − 1), rounded: 0.5 × 1 = 0.5 goes up to 1 and picks 10. For the twenty
    // values below, 0.95 × 19 = 18.05 picks index 18, which holds 19.
    EXPECT_EQ(ContaminationReport::percentile({3, 10}, 0.5), 10);
    EXPECT_EQ(ContaminationReport::percentile({1, 2, 3, 4}, 0.5), 3);
    EXPECT_EQ(ContaminationReport::percentile({1, 2, 3, 4}, 0.95), 4);
    std::vector<int> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back(i);
    EXPECT_EQ(ContaminationReport::percentile(twenty, 0.95), 19);
}

TEST(ContaminationReport, ScreensFlagsAndRenders) {
    const auto screened = [](std::string id, std::string doc, int accepted) {
        RecordedCase c = recorded(std::move(id), std::move(doc), accepted, true, accepted, accepted);
        c.acceptedChars = accepted;
        return c;
    };
    // Both cases of zz-doc accept 90 characters and would lead the table, but copyable and
    // expect-none cases are left out of the screen, so the document is not even counted.
    RecordedCase copyable = screened("k", "zz-doc", 90);
    copyable.difficulty = Difficulty::copyable;
    RecordedCase silent = screened("s", "zz-doc", 90);
    silent.expectNone = true;
    RecordedCase withLogprobs = screened("a2", "a-doc", 40);
    withLogprobs.tokenLogprobs = std::vector<double>{-0.5, -1.0};
    std::vector<RecordedCase> cases{copyable,
                                    silent,
                                    screened("a1", "a-doc", 40),
                                    withLogprobs,
                                    screened("b1", "b-doc", 40),
                                    screened("c1", "c-doc", 39)};
    EvalDocument doc;
    doc.id = "a-doc";
    doc.source = DocumentSource{};
    doc.source->url = "https://example.org/a";
    const auto summary = ContaminationReport::summarize(cases, {doc}, 40);
    // Three documents remain: a-doc and b-doc reach the threshold of 40, which is inclusive, and
    // c-doc stops at 39. At equal lengths b-doc comes first; within a-doc, a1 is named as worst
    // rather than the equal a2.
    ASSERT_EQ(summary.flagged.size(), 2u);
    EXPECT_EQ(summary.flagged[0].documentID, "b-doc");
    EXPECT_EQ(summary.flagged[1].worstCaseID, "a1");
    EXPECT_EQ(summary.examined, 3);
    // meanLP averages the log probabilities found in the document, (−0.5 − 1.0) / 2 = −0.75, even
    // though they belong to a2 and not to the worst case. The URL shows only for a-doc, the one
    // document passed in.
    const std::string text = ReportRenderer::contamination(run({strategy("raw", cases)}), {doc}, std::nullopt);
    EXPECT_EQ(text,
              "Contamination screen \u2014 raw  (3 non-copyable documents, threshold 40 chars)\n"
              "  Signal: max acceptedChars on cases whose gold is not already on screen.\n"
              "  A long exact continuation of unguessable text is the fingerprint of memorisation.\n"
              "  acceptedChars  p50=40  p95=40  max=40\n\n"
              "  document                    domain    maxAcc  meanLP   n    worst case\n"
              "  " +
                  std::string(88, '-') +
                  "\n"
                  "  b-doc                       email     40      \u2014        1    b1\n"
                  "  a-doc                       email     40      -0.75    2    a1\n"
                  "      https://example.org/a\n\n"
                  "  2 documents flagged. Drop by hand from eval/inbox and re-import; do not auto-delete.");
    EXPECT_EQ(
        ReportRenderer::contamination(run({strategy("raw", {screened("x", "d", 3)})}), {}, std::nullopt).substr(0, 10),
        "Contaminat");
}

EvalCase evalCase(std::string id, std::string gold, std::vector<std::string> alternates = {}) {
    EvalCase c;
    c.id = std::move(id);
    c.gold = std::move(gold);
    c.alternates = std::move(alternates);
    return c;
}

TEST(BoundaryReport, ClassifiesTheFirstCharacter) {
    // The table covers precedence as well as single causes. Alternates count like the gold: dog
    // agrees with dig on its first letter and has no divergence. A missing space against the gold
    // wins over a case difference against an alternate, as for cat when the alternate is Cow. Only
    // a bare line feed is a leading newline, not a carriage return pair. Empty golds offer no
    // letter to match, so x is plain content.
    struct Case {
        const char* suggestion;
        EvalCase evalCase;
        Divergence expected;
    } cases[] = {
        {" word", evalCase("a", "word"), Divergence::spuriousLeadingSpace},
        {"word", evalCase("a", " word"), Divergence::missingLeadingSpace},
        {"Word", evalCase("a", "word"), Divergence::caseMismatch},
        {"apple", evalCase("a", "pear"), Divergence::content},
        {"\nword", evalCase("a", " word"), Divergence::leadingNewline},
        {"\r\nword", evalCase("a", " word"), Divergence::missingLeadingSpace},
        {"dog", evalCase("a", "cat", {"dig"}), Divergence::none},
        {"cat", evalCase("a", "dog", {"Cow"}), Divergence::caseMismatch},
        {"cat", evalCase("a", " dog", {"Cow"}), Divergence::missingLeadingSpace},
        {"", evalCase("a", "x"), Divergence::none},
        {"x", evalCase("a", "", {""}), Divergence::content},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BoundaryReport::classify(c.suggestion, c.evalCase), c.expected) << c.suggestion;
    }
    EvalCase silent = evalCase("a", "x");
    silent.expectNone = true;
    EXPECT_EQ(BoundaryReport::classify("y", silent), Divergence::none);
}

TEST(BoundaryReport, RowsCeilingAndReport) {
    const auto shownCase = [](std::string id, std::string suggestion, CaretType type) {
        RecordedCase c = recorded(std::move(id), "d", 0, true, 5, 0);
        c.suggestion = std::move(suggestion);
        c.caretType = type;
        return c;
    };
    std::vector<EvalCase> cases{evalCase("1", "hello world"), evalCase("2", "Zebra"), evalCase("3", "cat")};
    // From here on this name hides the fixture function recorded; shownCase was defined earlier
    // and still calls the function.
    std::vector<RecordedCase> recorded{
        shownCase("1", " hello world", CaretType::midWord), shownCase("2", "zebra", CaretType::afterNewline),
        shownCase("3", "dog", CaretType::wordStart), shownCase("missing", "x", CaretType::wordStart)};
    const auto rows = BoundaryReport::rows(recorded, cases);
    // The recorded case missing has no corpus case to compare with and is dropped before counting,
    // so shares are out of 3.
    EXPECT_EQ(rows.shown, 3);
    ASSERT_EQ(rows.rows.size(), 3u);
    // All three causes occur once; the expected order of these ties is reverse alphabetical.
    EXPECT_EQ(rows.rows[0].divergence, Divergence::spuriousLeadingSpace);
    EXPECT_EQ(rows.rows[1].divergence, Divergence::content);
    EXPECT_EQ(rows.rows[2].divergence, Divergence::caseMismatch);
    const double ceiling = BoundaryReport::recoverableCeiling(recorded, cases, Scoring::AcceptMode::chunked);
    EXPECT_GT(ceiling, 0);
    const std::string text = ReportRenderer::boundary(run({strategy("raw", recorded)}), cases, std::nullopt);
    // The cut leaves the estimated gain out of the exact match. Space and case errors count as
    // boundary reasons and content does not, hence 2 of 3.
    EXPECT_EQ(text.substr(0, text.find("\n  Repairing")),
              "First-character divergence \u2014 raw  (3 shown, positive cases)\n\n"
              "  cause                 n     share   worst caret types\n"
              "  " +
                  std::string(78, '-') +
                  "\n"
                  "  spuriousLeadingSpace  1     33.3%   midWord 1\n"
                  "      we led with a space, gold continued the word\n"
                  "  content               1     33.3%   wordStart 1\n"
                  "      genuinely different text\n"
                  "  caseMismatch          1     33.3%   afterNewline 1\n"
                  "      same letter, wrong case\n\n"
                  "  2 of 3 shown ghosts (67%) are wrong at character one for a boundary reason.");
    EXPECT_NE(text.find("worth at most +"), std::string::npos);
    EXPECT_EQ(ReportRenderer::boundary(run({strategy("raw", {})}), cases, std::nullopt), "No shown cases in raw.");
    EXPECT_EQ(ReportRenderer::boundary(run({}), cases, std::nullopt), "No strategies in this run.");
}

}  // namespace
}  // namespace murvel
