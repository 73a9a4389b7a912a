/*
 * Builds the report shown after a run, along with column and table helpers. For each strategy
 * scoreboard writes a title, a table with rows by domain, caret type and difficulty, an overall
 * row, and any errors and failure labels; the comparison, sensitivity and missed-case blocks
 * follow. Table rows come from marked, whose column widths have to match those in header.
 */
#include "EvalKit/Reports/ReportRenderer.hpp"

#include "EvalKit/ReplayGenerator.hpp"
#include "EvalKit/Reports/ReportText.hpp"
#include "MurvelBase/Unicode.hpp"
#include "MurvelCore/TextFormat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <set>

namespace murvel::ReportRenderer {

using namespace reporttext;

// At width 5, "abc" becomes "abc" and two spaces, while "abcde" already counts as too wide and
// becomes "abcd" and one space.
std::string pad(std::string_view text, std::size_t width) {
    // A text as wide as the column or wider is cut, to keep one blank before the next.
    if (Unicode::characterCount(text) < width) return TextFormat::padded(text, width);
    // Without this, width - 1 would wrap round to a huge unsigned value.
    if (width == 0) return {};
    return std::string(Unicode::prefix(text, width - 1)) + " ";
}

// At width 5 the count 12345 comes out whole as "12345 ", where pad would print "1234 ". Digits
// are single bytes, so size() is also the character count.
std::string padCount(long long count, std::size_t width) {
    const std::string digits = std::to_string(count);
    if (digits.size() >= width) return digits + " ";
    return pad(digits, width);
}

std::string preview(std::string_view text) {
    std::string flat;
    flat.reserve(text.size());
    // Walking bytes is enough here: in UTF-8 the line feed byte does not occur inside a longer
    // sequence.
    for (const char c : text) {
        if (c == '\n') {
            flat.append("\u23CE");
        } else {
            flat.push_back(c);
        }
    }
    // The length is measured after the replacement. A text of exactly 60 characters stays whole;
    // one of 61 keeps its first 60 and gains the ellipsis.
    if (Unicode::characterCount(flat) > 60) return std::string(Unicode::prefix(flat, 60)) + "\u2026";
    return flat;
}

// An unknown name falls back to the first strategy, so null means the run is empty. The pointer to
// the first strategy reaches into run and is valid only while run and its strategies stay in
// place.
const StrategyResult* chosenStrategy(const RunArtifact& run, const std::optional<std::string>& name) {
    if (name) {
        if (const StrategyResult* named = run.strategy(*name)) return named;
    }
    return run.strategies.empty() ? nullptr : &run.strategies.front();
}

// The indent of 2 and the nine padded columns (82) put the last column at character 85. A width
// changed here must change in marked as well.
std::string header() {
    return "  " + pad("group", 14) + pad("n", 5) + pad("saved/case", 11) + pad("netValue", 10) + pad("net\u03BB2", 9) +
           pad("cover", 8) + pad("distract", 10) + pad("1stTab", 8) + pad("waste", 7) + "gen p95";
}

// Rates are fractions, so 0.25 shows as "25%". The last column needs no padding because only the
// trailer can follow it.
std::string marked(std::string_view label, const Scoring::Aggregate& a) {
    return "  " + pad(label, 14) + padCount(a.n, 5) + pad(fixed(a.charsSavedPerCase, 2), 11) +
           pad(fixed(a.netValue, 2), 10) + pad(fixed(a.netValueLambda2, 2), 9) + pad(percent(a.coverage * 100, 0), 8) +
           pad(percent(a.distractionRate * 100, 0), 10) + pad(percent(a.firstChunkMatchRate * 100, 0), 8) +
           pad(fixed(a.wastedCharsPerShown, 0), 7) + fixed(a.generateLatencyMs.p95, 0) + "ms";
}

// Flags groups of 1 to 9 cases as too small to conclude from; 10 cases get no note, and neither
// does an empty group.
std::string trailer(const Scoring::Aggregate& a) {
    if (a.n >= 1 && a.n <= 9) return "  \u2190 " + std::to_string(a.n) + " cases, not a finding";
    return {};
}

std::string row(std::string_view label, const Scoring::Aggregate& a) {
    return marked(label, a) + trailer(a);
}

std::string divider() {
    return "  " + std::string(84, '-');
}

namespace {

// Shortest decimal that reads back as the same single-precision value, always
// with a fractional part.
std::string shortestFloat(float value) {
    // Handled before the conversion, because "nan" and "inf" contain neither a point nor an e and
    // would get ".0" appended below.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // The shortest form of a float fits easily in 64 bytes. to_chars writes no terminator, so the
    // end of the text is taken from result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // A whole value such as 1 comes back as "1" and becomes "1.0"; a text with an exponent is left
    // as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string strategyTitle(const StrategyResult& s) {
    std::string title = "=== " + s.name + " === [" + s.promptBuilder + ", " + s.execution +
                        ", accept=" + std::string(Scoring::acceptModeName(s.acceptMode)) + ", temp " +
                        shortestFloat(s.config.temperature) + ", maxTokens " + std::to_string(s.config.maxTokens);
    if (s.config.repetitionPenalty) title += ", repPenalty " + shortestFloat(*s.config.repetitionPenalty);
    return title + "]";
}

// Shows at most five labels, the most frequent first and ties by name, so the order is stable
// between runs. Counts of a 2, b 5, c 2 read "b 5  a 2  c 2".
std::string failureLine(const std::map<std::string, int>& failures) {
    std::vector<std::pair<std::string, int>> entries(failures.begin(), failures.end());
    std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
        if (x.second != y.second) return x.second > y.second;
        return x.first < y.first;
    });
    std::string line = "  failures: ";
    for (std::size_t i = 0; i < entries.size() && i < 5; ++i) {
        if (i > 0) line += "  ";
        line += entries[i].first + " " + std::to_string(entries[i].second);
    }
    return line;
}

}  // namespace

std::string comparisonBlock(const RunArtifact& artifact) {
    std::vector<std::string> lines;
    lines.push_back(
        "Headline \u2014 net value (saved \u2212 cost of grey text not taken), with the flat-\u03BB\n"
        "  legacy column, raw chars saved, and the pre-punctuation-attach saved column beside it.\n"
        "  None of the four is blended:");
    for (const StrategyResult& s : artifact.strategies) {
        const Scoring::Aggregate& a = s.aggregate;
        lines.push_back("  " + pad(s.name, 22) + "  netValue " + leftPadded(fixed(a.netValue, 2), 6) +
                        "   net\u03BB2 " + leftPadded(fixed(a.netValueLambda2, 2), 6) + "   saved " +
                        leftPadded(fixed(a.charsSavedPerCase, 2), 6) + "   saved-split " +
                        leftPadded(fixed(a.charsSavedPerCaseSplitPunctuation, 2), 6));
    }
    // With nothing to compare, the block ends after the headline table.
    if (artifact.comparisons.empty()) return joined(lines);
    lines.emplace_back();
    lines.emplace_back("Paired comparisons (clustered by document):");
    // One underpowered comparison is enough to put the warning above all the numbers, where it is
    // read first.
    const bool anyUnderpowered = std::any_of(artifact.comparisons.begin(), artifact.comparisons.end(),
                                             [](const PairedStats::Comparison& c) { return c.underpowered; });
    if (anyUnderpowered) {
        lines.emplace_back(
            "  UNDERPOWERED \u2014 at least one metric cannot support a conclusion (see MDE / discordant n). "
            "Do not ship on a number labelled this way.");
    }
    for (const PairedStats::Comparison& c : artifact.comparisons) {
        lines.push_back("  " + c.a + " vs " + c.b + "  " + c.metric + ": " + signedFixed(c.delta, 2) + "  [" +
                        signedFixed(c.ci95Low, 2) + ", " + signedFixed(c.ci95High, 2) + "]  n=" + std::to_string(c.n) +
                        " discordant=" + std::to_string(c.nDiscordant) + "  MDE=" + fixed(c.mde, 2) +
                        "  p=" + fixed(c.pPermutation, 3) + " (sign " + fixed(c.pSign, 3) + ")  \u2014 " + c.verdict());
        // The note needs at least 30 cases, because a smaller comparison cannot reach 30
        // discordant ones anyway. 12 discordant of 200 gets it; 12 of 20 does not.
        if (c.nDiscordant < 30 && c.n >= 30) {
            lines.push_back("      only " + std::to_string(c.nDiscordant) + " of " + std::to_string(c.n) +
                            " cases discriminated \u2014 the rest produced identical output");
        }
    }
    return joined(lines);
}

// Intersects the ids that saved nothing under each strategy. With fewer than two strategies there
// is no agreement to report, so the result is none.
std::optional<std::string> unanimouslyMissed(const RunArtifact& artifact) {
    if (artifact.strategies.size() < 2) return std::nullopt;
    const auto missedIds = [](const StrategyResult& s) {
        std::set<std::string> ids;
        for (const RecordedCase& c : s.cases) {
            if (c.charsSaved == 0) ids.insert(c.id);
        }
        return ids;
    };
    std::set<std::string> common = missedIds(artifact.strategies.front());
    for (std::size_t i = 1; i < artifact.strategies.size(); ++i) {
        const std::set<std::string> other = missedIds(artifact.strategies[i]);
        // The intersection goes to a fresh set because the output may not overlap the inputs.
        // std::set supplies the sorted order that set_intersection requires.
        std::set<std::string> kept;
        std::set_intersection(common.begin(), common.end(), other.begin(), other.end(),
                              std::inserter(kept, kept.end()));
        common = std::move(kept);
    }
    // The first strategy's case count serves as the total. The common ids are a subset of that
    // strategy's ids, so the share cannot exceed 100%; 3 of 12 reads "3/12 (25%)".
    const std::size_t total = artifact.strategies.front().cases.size();
    if (total == 0) return std::nullopt;
    const double share = static_cast<double>(common.size()) / static_cast<double>(total) * 100;
    return "Missed by every strategy: " + std::to_string(common.size()) + "/" + std::to_string(total) + " (" +
           percent(share, 0) + ") \u2014 the ceiling here is the model, not the prompt.";
}

std::string scoreboard(const RunArtifact& artifact, const std::vector<std::string>& domainOrder) {
    const RunMeta& meta = artifact.run;
    std::vector<std::string> lines;
    lines.push_back("Murvel eval \u2014 " + meta.model.display + "  [" + meta.model.id + "]");
    lines.push_back("Corpus: " + meta.corpus.path + "  v" + std::to_string(meta.corpus.version) + "  " +
                    std::to_string(meta.corpus.caseCount) + " cases  split=" + meta.corpus.split);
    lines.push_back("Commit: " + meta.gitSha + (meta.gitDirty ? " (dirty)" : "") + "   cache reset per case: " +
                    (meta.promptCacheResetPerCase ? "yes" : "NO \u2014 results are order-dependent"));
    for (const StrategyResult& s : artifact.strategies) {
        lines.emplace_back();
        lines.push_back(strategyTitle(s));
        lines.push_back(header());
        for (const std::string& domain : domainOrder) {
            if (auto it = s.byDomain.find(domain); it != s.byDomain.end()) lines.push_back(row(domain, it->second));
        }
        lines.push_back(divider());
        // Rows follow the order of the enumeration, not the map's alphabetical order, and a type
        // without an entry gets no row. Difficulties below work the same way.
        for (const CaretType type : CaretTypes::allCases) {
            const std::string name(CaretTypes::rawValue(type));
            if (auto it = s.byCaretType.find(name); it != s.byCaretType.end()) lines.push_back(row(name, it->second));
        }
        lines.push_back(divider());
        for (const Difficulty difficulty : allDifficulties) {
            const std::string name(difficultyName(difficulty));
            if (auto it = s.byDifficulty.find(name); it != s.byDifficulty.end()) {
                lines.push_back(row(name, it->second));
            }
        }
        lines.push_back(divider());
        lines.push_back(row("OVERALL", s.aggregate));
        if (s.aggregate.generationErrors >= 1) {
            int notRecorded = 0;
            for (const RecordedCase& c : s.cases) {
                // Adds 1 for each case whose error says that the prompt was not recorded; the
                // error is tested first, so an empty one is not dereferenced.
                notRecorded += c.error && ReplayGenerator::ReplayError::isPromptNotRecorded(*c.error);
            }
            std::string line = "  (" + std::to_string(s.aggregate.generationErrors) + " generation errors";
            if (notRecorded > 0) {
                line += ", " + std::to_string(notRecorded) +
                        " of them requests the recording does not hold: re-record this strategy with --record";
            }
            lines.push_back(line + ")");
        }
        // Skipped when there are no labels, which would leave a bare "failures:" line.
        if (!s.failures.empty()) lines.push_back(failureLine(s.failures));
    }
    lines.emplace_back();
    lines.push_back(comparisonBlock(artifact));
    lines.emplace_back();
    // 10000 is the number of resamples passed on to the sensitivity block.
    lines.push_back(sensitivityBlock(artifact, 10000));
    if (auto missed = unanimouslyMissed(artifact)) {
        lines.emplace_back();
        lines.push_back(*missed);
    }
    return joined(lines);
}

}  // namespace murvel::ReportRenderer
