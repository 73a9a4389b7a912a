/*
 * Sorts shown suggestions by how their first character relates to the expected text and renders
 * the tally as a text table. Recorded cases are joined to corpus cases by id, countedCase drops
 * those that cannot be judged, and classify names the divergence of the rest. rows counts the
 * kinds, while recoverableCeiling rebuilds suggestions with a mended first character and scores
 * them again. boundary puts both results together for one strategy of a run. No state is kept
 * between calls, so the two passes each build their own index.
 */
#include "EvalKit/Reports/BoundaryReport.hpp"

#include "EvalKit/Reports/ReportRenderer.hpp"
#include "EvalKit/Reports/ReportText.hpp"
#include "MurvelBase/Unicode.hpp"

#include <algorithm>
#include <unordered_map>

namespace murvel {
namespace BoundaryReport {

namespace {

std::string_view firstCharacter(std::string_view text) {
    return Unicode::prefix(text, 1);
}

// The map holds pointers into cases, which must stay alive and unchanged while the index is used.
// When an id occurs twice, try_emplace keeps the earlier case.
std::unordered_map<std::string, const EvalCase*> indexById(const std::vector<EvalCase>& cases) {
    std::unordered_map<std::string, const EvalCase*> index;
    for (const EvalCase& c : cases) index.try_emplace(c.id, &c);
    return index;
}

// Null means the record is left out: it was not shown, its suggestion is empty, its id is not in
// the corpus, or the corpus case expects no suggestion. rows and recoverableCeiling both filter
// through here, so the counts and the ceiling speak of the same cases.
const EvalCase* countedCase(const RecordedCase& r, const std::unordered_map<std::string, const EvalCase*>& index) {
    if (!r.shown || r.suggestion.empty()) return nullptr;
    const auto it = index.find(r.id);
    if (it == index.end() || it->second->expectNone) return nullptr;
    return it->second;
}

}  // namespace

std::string_view divergenceName(Divergence d) {
    switch (d) {
        case Divergence::none:
            return "none";
        case Divergence::spuriousLeadingSpace:
            return "spuriousLeadingSpace";
        case Divergence::missingLeadingSpace:
            return "missingLeadingSpace";
        case Divergence::caseMismatch:
            return "caseMismatch";
        case Divergence::leadingNewline:
            return "leadingNewline";
        case Divergence::content:
            return "content";
    }
    // Reached only by a value outside the enumerators, which then reads as content.
    return "content";
}

// Searches through divergenceName, so the two directions cannot drift apart. A new enumerator also
// has to join allDivergences, or its name is not found here and rows leaves out its line.
std::optional<Divergence> divergenceNamed(std::string_view name) {
    for (const Divergence d : allDivergences) {
        if (divergenceName(d) == name) return d;
    }
    return std::nullopt;
}

std::string_view explanation(Divergence d) {
    switch (d) {
        case Divergence::none:
            return "first character agreed";
        case Divergence::spuriousLeadingSpace:
            return "we led with a space, gold continued the word";
        case Divergence::missingLeadingSpace:
            return "gold led with a space, we did not";
        case Divergence::caseMismatch:
            return "same letter, wrong case";
        case Divergence::leadingNewline:
            return "we opened with a newline";
        case Divergence::content:
            return "genuinely different text";
    }
    return "";
}

bool isBoundary(Divergence d) {
    return d == Divergence::spuriousLeadingSpace || d == Divergence::missingLeadingSpace ||
           d == Divergence::caseMismatch || d == Divergence::leadingNewline;
}

// Compares the first character of the suggestion with that of the gold and the alternates. A match
// with one of them gives none at once, even after an earlier text disagreed; otherwise the first
// kind other than content wins. With suggestion "The", gold " a" and alternate "the", the gold
// yields missingLeadingSpace, and the alternate's caseMismatch no longer replaces it.
Divergence classify(std::string_view suggestion, const EvalCase& evalCase) {
    if (suggestion.empty() || evalCase.expectNone) return Divergence::none;
    std::vector<std::string_view> expected{evalCase.gold};
    for (const std::string& alternate : evalCase.alternates) expected.push_back(alternate);
    const std::string_view c = firstCharacter(suggestion);
    Divergence result = Divergence::content;
    for (const std::string_view g : expected) {
        // An empty text has no first character to compare; if all expected texts are empty, the
        // result stays content.
        if (g.empty()) continue;
        const std::string_view d = firstCharacter(g);
        if (c == d) return Divergence::none;
        Divergence kind = Divergence::content;
        // Tested before the space branches, so a newline against a gold that starts with a space
        // counts as leadingNewline, not missingLeadingSpace.
        if (c == "\n") {
            kind = Divergence::leadingNewline;
        } else if (c == " " && d != " ") {
            kind = Divergence::spuriousLeadingSpace;
        } else if (d == " " && c != " ") {
            kind = Divergence::missingLeadingSpace;
        } else if (Unicode::lowercased(c) == Unicode::lowercased(d)) {
            kind = Divergence::caseMismatch;
        }
        if (result == Divergence::content) result = kind;
    }
    return result;
}

Rows rows(const std::vector<RecordedCase>& recorded, const std::vector<EvalCase>& cases) {
    const auto index = indexById(cases);
    std::map<Divergence, Row> byKind;
    Rows out;
    for (const RecordedCase& r : recorded) {
        const EvalCase* evalCase = countedCase(r, index);
        if (!evalCase) continue;
        ++out.shown;
        const Divergence d = classify(r.suggestion, *evalCase);
        // byKind creates a default row on first use, and its divergence would stay none if it were
        // not set here.
        Row& row = byKind[d];
        row.divergence = d;
        ++row.count;
        ++row.byCaretType[std::string(CaretTypes::rawValue(r.caretType))];
    }
    for (const Divergence d : allDivergences) {
        if (auto it = byKind.find(d); it != byKind.end()) out.rows.push_back(it->second);
    }
    // Largest count first; equal counts go by name in descending order, so none comes before
    // content.
    std::stable_sort(out.rows.begin(), out.rows.end(), [](const Row& x, const Row& y) {
        if (x.count != y.count) return x.count > y.count;
        return divergenceName(x.divergence) > divergenceName(y.divergence);
    });
    return out;
}

// Mean extra charsSaved per recorded case if the boundary errors were mended. Only the repaired
// text is scored under mode; the recorded charsSaved is taken as it stands. The sum is divided by
// all records, including those countedCase drops: gains of 4 and 2 among 10 records give 0.6.
double recoverableCeiling(const std::vector<RecordedCase>& recorded, const std::vector<EvalCase>& cases,
                          Scoring::AcceptMode mode) {
    if (recorded.empty()) return 0;
    const auto index = indexById(cases);
    double total = 0;
    for (const RecordedCase& r : recorded) {
        const EvalCase* evalCase = countedCase(r, index);
        if (!evalCase) continue;
        // The first character may span several bytes, so the rest starts at its byte length, not
        // at offset 1.
        const std::string_view first = firstCharacter(r.suggestion);
        const std::string_view rest = std::string_view(r.suggestion).substr(first.size());
        std::string repaired;
        switch (classify(r.suggestion, *evalCase)) {
            case Divergence::spuriousLeadingSpace:
            case Divergence::leadingNewline:
                repaired = std::string(rest);
                break;
            case Divergence::missingLeadingSpace:
                // The space goes in front and the original text is kept whole, since nothing in it
                // has to be removed.
                repaired = " " + r.suggestion;
                break;
            case Divergence::caseMismatch:
                repaired =
                    (Unicode::isUppercaseCharacter(first) ? Unicode::lowercased(first) : Unicode::uppercased(first)) +
                    std::string(rest);
                break;
            case Divergence::none:
            case Divergence::content:
                // Moves on to the next record, not just out of the switch, so nothing is scored
                // where no repair applies.
                continue;
        }
        const int gained = Scoring::score(repaired, *evalCase, mode).charsSaved - r.charsSaved;
        // A repair that scores below the recorded result counts as zero and cannot eat into the
        // gains of other cases.
        total += std::max(gained, 0);
    }
    return total / static_cast<double>(recorded.size());
}

}  // namespace BoundaryReport

namespace ReportRenderer {

using namespace reporttext;

std::string boundary(const RunArtifact& run, const std::vector<EvalCase>& cases,
                     const std::optional<std::string>& strategyName) {
    const StrategyResult* s = chosenStrategy(run, strategyName);
    if (!s) return std::string(noStrategies);
    const BoundaryReport::Rows result = BoundaryReport::rows(s->cases, cases);
    // Also keeps the shares below from dividing by zero.
    if (result.shown == 0) return "No shown cases in " + s->name + ".";
    // Held as a double so that integer division does not cut the shares: 3 of 12 gives 25, not 0.
    const double shown = result.shown;
    std::vector<std::string> lines;
    lines.push_back("First-character divergence \u2014 " + s->name + "  (" + std::to_string(result.shown) +
                    " shown, positive cases)");
    lines.emplace_back();
    lines.push_back("  " + pad("cause", 22) + pad("n", 6) + pad("share", 8) + "worst caret types");
    lines.push_back("  " + std::string(78, '-'));
    int boundaryCount = 0;
    for (const BoundaryReport::Row& row : result.rows) {
        if (BoundaryReport::isBoundary(row.divergence)) boundaryCount += row.count;
        std::vector<std::pair<std::string, int>> carets(row.byCaretType.begin(), row.byCaretType.end());
        // The map yields caret types by name; this puts the most frequent first, with ties in name
        // order, and the loop below prints at most three.
        std::stable_sort(carets.begin(), carets.end(), [](const auto& x, const auto& y) {
            if (x.second != y.second) return x.second > y.second;
            return x.first < y.first;
        });
        std::string worst;
        for (std::size_t i = 0; i < carets.size() && i < 3; ++i) {
            if (i > 0) worst += "  ";
            worst += carets[i].first + " " + std::to_string(carets[i].second);
        }
        lines.push_back("  " + pad(BoundaryReport::divergenceName(row.divergence), 22) + padCount(row.count, 6) +
                        pad(percent(row.count / shown * 100, 1), 8) + worst);
        lines.push_back("      " + std::string(BoundaryReport::explanation(row.divergence)));
    }
    lines.emplace_back();
    lines.push_back("  " + std::to_string(boundaryCount) + " of " + std::to_string(result.shown) + " shown ghosts (" +
                    percent(boundaryCount / shown * 100, 0) + ") are wrong at character one for a boundary reason.");
    // Averaged over all recorded cases of the strategy, whereas the percentages above are shares
    // of the shown ones.
    const double ceiling = BoundaryReport::recoverableCeiling(s->cases, cases, Scoring::AcceptMode::chunked);
    lines.push_back("  Repairing just that character is worth at most " + signedFixed(ceiling, 2) +
                    " keystrokes/case \u2014 an upper\n"
                    "  bound, since a correct first character does not make the following words right.");
    return joined(lines);
}

}  // namespace ReportRenderer
}  // namespace murvel
