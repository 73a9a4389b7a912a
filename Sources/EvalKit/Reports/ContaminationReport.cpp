/*
 * Screens the documents of a run for text the model continues exactly at great length, and prints
 * those that reach a threshold. summarize folds recorded cases into one row per document, adds the
 * source url from the corpus, ranks the rows and takes percentiles over the per-document maxima.
 * contamination picks a strategy, calls summarize with the default threshold and lays out the
 * flagged rows. Neither changes the run or the corpus.
 */
#include "EvalKit/Reports/ContaminationReport.hpp"

#include "EvalKit/Reports/ReportRenderer.hpp"
#include "EvalKit/Reports/ReportText.hpp"
#include "MurvelBase/Unicode.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace murvel {
namespace ContaminationReport {

// The list must already be ascending. There is no interpolation: for four values and p 0.5 the
// index is 1.5, rounded to 2, so the third value is returned.
int percentile(const std::vector<int>& sorted, double p) {
    // Checked first because size() - 1 would wrap around on an empty list.
    if (sorted.empty()) return 0;
    const double index = std::round(p * static_cast<double>(sorted.size() - 1));
    // Clamping keeps the index inside the list when p lies outside 0 to 1.
    const auto i = static_cast<std::size_t>(std::clamp(index, 0.0, static_cast<double>(sorted.size() - 1)));
    return sorted[i];
}

Summary summarize(const std::vector<RecordedCase>& cases, const std::vector<EvalDocument>& documents, int threshold) {
    std::unordered_map<std::string, const EvalDocument*> byId;
    for (const EvalDocument& d : documents) byId.try_emplace(d.id, &d);
    struct Accumulator {
        Row row;
        std::vector<double> averages;
    };
    // index maps a document id to a position in this vector, which stays valid when the vector
    // grows, as a pointer would not. Rows start out in the order their documents first appear.
    std::vector<Accumulator> order;
    std::unordered_map<std::string, std::size_t> index;
    for (const RecordedCase& c : cases) {
        // A document that has only such cases gets no row and does not count as examined.
        if (c.expectNone || c.difficulty == Difficulty::copyable) continue;
        auto [it, added] = index.try_emplace(c.documentId, order.size());
        if (added) {
            Accumulator fresh;
            fresh.row.documentID = c.documentId;
            fresh.row.domain = c.domain;
            // Names a case even when no acceptedChars exceeds the initial 0.
            fresh.row.worstCaseID = c.id;
            order.push_back(std::move(fresh));
        }
        Accumulator& a = order[it->second];
        ++a.row.caseCount;
        // Strictly greater, so the earliest case stays the worst one on a tie.
        if (c.acceptedChars > a.row.maxAcceptedChars) {
            a.row.maxAcceptedChars = c.acceptedChars;
            a.row.worstCaseID = c.id;
        }
        // Cases without a logprob still count in caseCount but not in the mean.
        if (auto average = c.averageLogprob()) a.averages.push_back(*average);
    }
    Summary summary;
    summary.threshold = threshold;
    for (Accumulator& a : order) {
        if (!a.averages.empty()) {
            double sum = 0;
            for (const double v : a.averages) sum += v;
            // A mean of per-case averages, so a long suggestion weighs no more than a short one.
            a.row.meanAverageLogprob = sum / static_cast<double>(a.averages.size());
        }
        if (auto it = byId.find(a.row.documentID); it != byId.end() && it->second->source) {
            a.row.url = it->second->source->url;
        }
        // The row is moved out last, since the lookup above still needs its documentID.
        summary.rows.push_back(std::move(a.row));
    }
    // Ids compare by their canonical forms; ASCII ids in byte order.
    std::stable_sort(summary.rows.begin(), summary.rows.end(), [](const Row& x, const Row& y) {
        if (x.maxAcceptedChars != y.maxAcceptedChars) return x.maxAcceptedChars > y.maxAcceptedChars;
        return Unicode::nfc(x.documentID) > Unicode::nfc(y.documentID);
    });
    std::vector<int> values;
    for (const Row& r : summary.rows) {
        values.push_back(r.maxAcceptedChars);
        // A document exactly at the threshold is flagged. flagged is filled from the sorted rows
        // and so keeps their order, longest match first.
        if (r.maxAcceptedChars >= threshold) summary.flagged.push_back(r);
    }
    // percentile and values.back() both rely on ascending order, the reverse of the rows.
    std::sort(values.begin(), values.end());
    summary.examined = static_cast<int>(summary.rows.size());
    summary.p50 = percentile(values, 0.5);
    summary.p95 = percentile(values, 0.95);
    summary.maxAcceptedChars = values.empty() ? 0 : values.back();
    return summary;
}

}  // namespace ContaminationReport

namespace ReportRenderer {

using namespace reporttext;

std::string contamination(const RunArtifact& run, const std::vector<EvalDocument>& documents,
                          const std::optional<std::string>& strategyName) {
    const StrategyResult* s = chosenStrategy(run, strategyName);
    if (!s) return std::string(noStrategies);
    const ContaminationReport::Summary summary =
        ContaminationReport::summarize(s->cases, documents, ContaminationReport::defaultThreshold);
    std::vector<std::string> lines;
    lines.push_back("Contamination screen \u2014 " + s->name + "  (" + std::to_string(summary.examined) +
                    " non-copyable documents, threshold " + std::to_string(summary.threshold) + " chars)");
    lines.emplace_back("  Signal: max acceptedChars on cases whose gold is not already on screen.");
    lines.emplace_back("  A long exact continuation of unguessable text is the fingerprint of memorisation.");
    // These figures cover all examined documents, not just the flagged ones.
    lines.push_back("  acceptedChars  p50=" + std::to_string(summary.p50) + "  p95=" + std::to_string(summary.p95) +
                    "  max=" + std::to_string(summary.maxAcceptedChars));
    lines.emplace_back();
    if (summary.flagged.empty()) {
        lines.emplace_back("  No document crossed the threshold. Nothing to drop.");
        return joined(lines);
    }
    lines.push_back("  " + pad("document", 28) + pad("domain", 10) + pad("maxAcc", 8) + pad("meanLP", 9) + pad("n", 5) +
                    "worst case");
    lines.push_back("  " + std::string(88, '-'));
    for (const ContaminationReport::Row& r : summary.flagged) {
        // The dash stands for a document where no counted case had a logprob.
        const std::string mean = r.meanAverageLogprob ? fixed(*r.meanAverageLogprob, 2) : std::string("\u2014");
        lines.push_back("  " + pad(r.documentID, 28) + pad(r.domain, 10) + padCount(r.maxAcceptedChars, 8) +
                        pad(mean, 9) + padCount(r.caseCount, 5) + r.worstCaseID);
        if (r.url) lines.push_back("      " + *r.url);
    }
    lines.emplace_back();
    const std::size_t flagged = summary.flagged.size();
    lines.push_back("  " + std::to_string(flagged) + " document" + (flagged == 1 ? "" : "s") +
                    " flagged. Drop by hand from eval/inbox and re-import; do not auto-delete.");
    return joined(lines);
}

}  // namespace ReportRenderer
}  // namespace murvel
