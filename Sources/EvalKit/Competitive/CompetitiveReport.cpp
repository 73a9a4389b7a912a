/*
 * Builds the head-to-head text report by pairing two scored runs case by case. render takes one
 * strategy from each artifact and returns the fixed unavailable text if either is missing;
 * otherwise it feeds a combined artifact to the shared comparison block and appends its own
 * sections. The paired sections look results up by scenario id, and a scenario without a result on
 * both sides drops out of their figures, while the blind tally counts such an entry as stale.
 * Indexes and groups hold plain pointers into the caller's corpus, results and snapshot, so they
 * must not outlive the call.
 */
#include "EvalKit/Competitive/CompetitiveReport.hpp"

#include "EvalKit/Reports/ReportRenderer.hpp"
#include "EvalKit/Reports/ReportText.hpp"
#include "MurvelBase/Sha256.hpp"
#include "MurvelBase/Unicode.hpp"
#include "MurvelCore/TextFormat.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace murvel::CompetitiveReportRenderer {

using namespace reporttext;

namespace {

using CaseIndex = std::map<std::string, const RecordedCase*>;
using GroupMap = std::map<std::string, std::vector<const CompetitiveScenario*>>;

// Keeps pointers into result.cases, so the result must stay alive and its vector unchanged while
// the index is in use. If an id occurs twice, the first case stays, because emplace does not
// replace an entry.
CaseIndex indexed(const StrategyResult& result) {
    CaseIndex index;
    for (const RecordedCase& c : result.cases) index.emplace(c.id, &c);
    return index;
}

// Gives null for an unknown id, so callers test the pointers of both products before they read a
// figure.
const RecordedCase* find(const CaseIndex& index, const std::string& id) {
    const auto found = index.find(id);
    return found == index.end() ? nullptr : found->second;
}

// Handles only nouns that take a plain "s"; zero counts as plural, so 0 gives "0 apps" and 1 gives
// "1 app".
std::string plural(std::size_t n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Private settings are reduced before they reach the report: the persona becomes "none" or "same
// as Brindlet", and the instructions become a number of applications. The second wording relies on
// the caller passing a profile matched to this audit, since the two personas are not compared
// here.
std::vector<std::string> setupLines(const CompetitiveSnapshot& snapshot, const CompetitiveAudit& audit,
                                    const CompetitiveMurvelProfile& profile) {
    const CompetitiveConfig& c = audit.config;
    std::vector<std::string> context;
    if (c.screenshotContext) context.emplace_back("screen");
    if (c.clipboardContext) context.emplace_back("clipboard");
    if (c.midlineCompletions) context.emplace_back("mid-line");
    if (c.personalization) context.emplace_back("personalization");
    if (c.typingHistory) context.emplace_back("typing history");
    std::string contextList;
    for (const auto& name : context) contextList += (contextList.empty() ? "" : ", ") + name;
    if (contextList.empty()) contextList = "none";

    std::map<CompetitiveProvenance, int> counts;
    for (const auto& [setting, provenance] : audit.provenance) ++counts[provenance];
    std::string summary;
    // Walking the fixed list rather than the map sets the order of the summary. The count test
    // comes before the subscript, so a kind that no setting has is left out instead of being
    // printed with 0.
    for (CompetitiveProvenance kind : allCompetitiveProvenances) {
        if (!counts.count(kind)) continue;
        summary += (summary.empty() ? "" : ", ") + std::string(rawValue(kind)) + " " + std::to_string(counts[kind]);
    }

    return {"  Brindlet " + audit.product.version + " (" + audit.product.build + "), " + c.tier + " tier, " +
                audit.product.modelId + ", length " + c.completionLength + ", context: " + contextList,
            "  Murvel   " + profile.model.id + ", length " + std::string(rawValue(profile.completionLength)) +
                ", persona " + (profile.persona.empty() ? "none" : "same as Brindlet") + ", per-app instructions for " +
                plural(profile.appInstructions.size(), "app"),
            "  " + plural(snapshot.sessions.size(), "capture session") + "; configuration read from " + summary};
}

// Prints one row per group in ascending key order, since GroupMap is sorted. Own savings of 5, 0
// and 3 against 2, 4 and 3 give n=3, W/L/T 1/1/1 and means of about 2.67 and 3.00, so the record
// and the means can point different ways.
void appendRows(const std::string& label, const GroupMap& groups, const CaseIndex& murvel, const CaseIndex& brindlet,
                std::vector<std::string>& lines) {
    lines.push_back("  by " + label + ":");
    for (const auto& [key, scenarios] : groups) {
        int n = 0, wins = 0, losses = 0, ties = 0;
        double ownSum = 0, theirSum = 0;
        for (const CompetitiveScenario* s : scenarios) {
            const RecordedCase* own = find(murvel, s->id);
            const RecordedCase* theirs = find(brindlet, s->id);
            // A case that only one product has is skipped for both, so the two means share the
            // same cases and the same divisor.
            if (!own || !theirs) continue;
            ++n;
            ownSum += own->charsSaved;
            theirSum += theirs->charsSaved;
            if (own->charsSaved > theirs->charsSaved) ++wins;
            if (own->charsSaved < theirs->charsSaved) ++losses;
            if (own->charsSaved == theirs->charsSaved) ++ties;
        }
        // A group without a single pair gets no row, which also keeps the divisions below from
        // dividing by zero.
        if (n == 0) continue;
        lines.push_back("    " + TextFormat::padded(key, 20) + " n=" + leftPadded(std::to_string(n), 3) + "  W/L/T " +
                        leftPadded(std::to_string(wins), 2) + "/" + leftPadded(std::to_string(losses), 2) + "/" +
                        leftPadded(std::to_string(ties), 2) + "  saved " + fixed(ownSum / n, 2) + " / " +
                        fixed(theirSum / n, 2));
    }
}

// The member pointer lets one routine serve both latency fields. Cases without a value are left
// out rather than counted as 0, so the two lists can differ in length. The sort meets the
// precondition of percentile.
std::vector<double> sortedLatencies(const CompetitiveSnapshot& snapshot,
                                    std::optional<double> FrozenCompetitiveCase::*field) {
    std::vector<double> values;
    for (const auto& c : snapshot.cases) {
        if (c.*field) values.push_back(*(c.*field));
    }
    std::sort(values.begin(), values.end());
    return values;
}

}  // namespace

// Rounds up to an existing element and does not interpolate. With four values, p = 0.5 gives
// ceil(1.5) = 2, the third value, and p = 0.95 gives ceil(2.85) = 3, the last. With two values the
// median is therefore the larger one.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const double n = static_cast<double>(sorted.size());
    const double index = std::min(std::ceil(p * (n - 1)), n - 1);
    // The lower clamp must come before the cast, because converting a negative double to an
    // unsigned type is undefined.
    return sorted[static_cast<std::size_t>(std::max(0.0, index))];
}

// Matches each ablation with the primary scenario of its cluster and measures the drop in saved
// characters. If Murvel falls from 12 to 7 and Brindlet from 10 to 8, the losses are 5 and 2 and
// the gap is 2 - 5 = -3. A positive gap means that Brindlet loses more without the source; a
// negative loss means that a product did better without it.
std::vector<std::string> ablationGaps(const CompetitiveCorpus& corpus, const StrategyResult& murvel,
                                      const StrategyResult& brindlet) {
    std::map<std::string, const CompetitiveScenario*> primaries;
    for (const auto& s : corpus.scenarios) {
        // If a cluster has several primaries, the first in corpus order is the one compared.
        if (s.kind == CompetitiveScenarioKind::primaryQuality) primaries.emplace(s.clusterId, &s);
    }
    const CaseIndex own = indexed(murvel), theirs = indexed(brindlet);
    std::map<std::string, std::vector<std::pair<double, double>>> gaps;
    for (const auto& s : corpus.scenarios) {
        if (s.kind != CompetitiveScenarioKind::contextAblation) continue;
        const auto primary = primaries.find(s.clusterId);
        if (primary == primaries.end()) continue;
        const RecordedCase* ownPrimary = find(own, primary->second->id);
        const RecordedCase* ownAblation = find(own, s.id);
        const RecordedCase* theirPrimary = find(theirs, primary->second->id);
        const RecordedCase* theirAblation = find(theirs, s.id);
        // All four results are needed, otherwise the losses of the two products would be averaged
        // over different scenarios.
        if (!ownPrimary || !ownAblation || !theirPrimary || !theirAblation) continue;
        const double ownLoss = ownPrimary->charsSaved - ownAblation->charsSaved;
        const double theirLoss = theirPrimary->charsSaved - theirAblation->charsSaved;
        // An ablation that removes several sources books its whole loss under each of them, so the
        // rows overlap and must not be added up. One that removes none contributes nothing.
        for (const auto& name : s.removedSources(*primary->second)) gaps[name].emplace_back(ownLoss, theirLoss);
    }
    std::vector<std::string> lines{"", "Context-feature gaps (saved chars lost when source is removed):"};
    if (gaps.empty()) {
        lines.emplace_back("  pending matched ablation captures");
        return lines;
    }
    for (const auto& [name, pairs] : gaps) {
        double ownSum = 0, theirSum = 0;
        for (const auto& [ownLoss, theirLoss] : pairs) {
            ownSum += ownLoss;
            theirSum += theirLoss;
        }
        // Never zero, because a name enters the map only together with its first pair.
        const double n = static_cast<double>(pairs.size());
        const double ownMean = ownSum / n, theirMean = theirSum / n;
        lines.push_back("  " + TextFormat::padded(name, 18) + " n=" + leftPadded(std::to_string(pairs.size()), 2) + "  Murvel " +
                        signedFixed(ownMean, 2) + "  Brindlet " + signedFixed(theirMean, 2) + "  gap " +
                        signedFixed(theirMean - ownMean, 2));
    }
    return lines;
}

// A vote counts only while it still describes the current texts. The corpus hash is checked for
// the review as a whole, then each entry must match the hashes of both suggestions; a changed
// suggestion on either side makes that vote stale.
std::vector<std::string> blindReview(const std::optional<CompetitiveBlindReview>& review,
                                     const CompetitiveCorpus& corpus, const StrategyResult& murvel,
                                     const StrategyResult& brindlet) {
    if (!review || review->corpusSha256 != corpus.sha256) {
        return {"", "Blind preference: pending (no matching private review artifact)."};
    }
    const CaseIndex own = indexed(murvel), theirs = indexed(brindlet);
    std::map<BlindPreference, int> counts;
    int stale = 0;
    for (const auto& entry : review->entries) {
        const RecordedCase* ownCase = find(own, entry.id);
        const RecordedCase* theirCase = find(theirs, entry.id);
        if (ownCase && theirCase && sha256Hex(ownCase->suggestion) == entry.murvelSuggestionSha256 &&
            sha256Hex(theirCase->suggestion) == entry.brindletSuggestionSha256) {
            ++counts[entry.preference];
        } else {
            ++stale;
        }
    }
    // The subscript yields 0 for a preference without votes, so all three figures are printed even
    // when every entry is stale.
    return {"", "Blind preference: Murvel " + std::to_string(counts[BlindPreference::murvel]) + ", Brindlet " +
                    std::to_string(counts[BlindPreference::brindlet]) + ", tie " +
                    std::to_string(counts[BlindPreference::tie]) + ", stale/unmatched " + std::to_string(stale) + "."};
}

// The own strategy is chosen by the caller's name, the competitor's by the fixed name that
// scoredArtifact gives its result. Both pointers refer into the artifacts passed in.
std::string render(const CompetitiveCorpus& corpus, const RunArtifact& current, const std::string& currentStrategyName,
                   const CompetitiveSnapshot& snapshot, const CompetitiveAudit& audit,
                   const CompetitiveMurvelProfile& profile, const RunArtifact& competitor,
                   const std::optional<CompetitiveBlindReview>& review, const EvalRunner::Options& options) {
    const StrategyResult* murvel = current.strategy(currentStrategyName);
    const StrategyResult* brindlet = competitor.strategy(CompetitiveSnapshot::strategyName);
    if (!murvel || !brindlet) return std::string(unavailable);

    RunArtifact combined;
    combined.schemaVersion = 4;
    combined.run = current.run;
    // Murvel comes first here and in each compare call below, so keep the two orders in step.
    combined.strategies = {*murvel, *brindlet};
    combined.gate = current.gate;
    for (Scoring::Metric metric : {Scoring::Metric::netValue, Scoring::Metric::charsSaved}) {
        // The comparison is optional; a metric for which none comes back is left out of the
        // combined artifact, and the report continues.
        if (auto comparison =
                EvalRunner::compare(*murvel, *brindlet, metric, Scoring::DistractionCost::standard, options)) {
            combined.comparisons.push_back(std::move(*comparison));
        }
    }

    std::vector<std::string> lines{
        "Murvel competitive benchmark \u2014 frozen Brindlet snapshot",
        "  " + std::to_string(corpus.scenarios.size()) + " private cases; no scenario or instruction text is printed"};
    for (auto& line : setupLines(snapshot, audit, profile)) lines.push_back(std::move(line));
    lines.emplace_back();
    lines.push_back(ReportRenderer::comparisonBlock(combined));
    lines.emplace_back();
    lines.emplace_back("Product scorecard:");
    lines.push_back(ReportRenderer::header());
    lines.push_back(ReportRenderer::row("Murvel", murvel->aggregate));
    lines.push_back(ReportRenderer::row("Brindlet", brindlet->aggregate));
    lines.emplace_back();
    lines.emplace_back("Paired outcome counts (Murvel vs Brindlet; chars saved):");

    // A scenario falls into one group each by kind, app and category, but into one context group
    // per enabled source. The context rows therefore share cases, and their n values do not sum to
    // the number of scenarios.
    GroupMap byKind, byApp, byCategory, byContext;
    for (const auto& s : corpus.scenarios) {
        byKind[std::string(rawValue(s.kind))].push_back(&s);
        byApp[s.appFamily].push_back(&s);
        byCategory[s.domain].push_back(&s);
        // Context groups take primaries only; an ablation has its effect measured against its
        // primary in the gap section instead.
        if (s.kind != CompetitiveScenarioKind::primaryQuality) continue;
        for (const auto& name : s.sources.enabledNames()) byContext[name].push_back(&s);
    }
    const CaseIndex own = indexed(*murvel), theirs = indexed(*brindlet);
    appendRows("kind", byKind, own, theirs, lines);
    appendRows("app", byApp, own, theirs, lines);
    appendRows("category", byCategory, own, theirs, lines);
    appendRows("context", byContext, own, theirs, lines);
    for (auto& line : ablationGaps(corpus, *murvel, *brindlet)) lines.push_back(std::move(line));

    std::map<std::string, const FrozenCompetitiveCase*> frozen;
    for (const auto& c : snapshot.cases) frozen.emplace(c.id, &c);
    int interactions = 0, withChunks = 0, withResuggestion = 0;
    for (const auto& s : corpus.scenarios) {
        if (s.kind != CompetitiveScenarioKind::interaction) continue;
        // Counted before the lookup, so an interaction scenario without a frozen result still
        // enlarges the denominator: with ten scenarios and one missing result, the best possible
        // figure is 9/10.
        ++interactions;
        const auto found = frozen.find(s.id);
        if (found == frozen.end()) continue;
        withChunks += found->second->partialAcceptChunks.empty() ? 0 : 1;
        withResuggestion += found->second->resuggestion ? 1 : 0;
    }
    const std::string n = std::to_string(interactions);
    lines.emplace_back();
    lines.push_back("Interaction capture: " + std::to_string(withChunks) + "/" + n + " with partial-accept chunks; " +
                    std::to_string(withResuggestion) + "/" + n + " with a recorded re-suggestion.");

    const auto firstGhost = sortedLatencies(snapshot, &FrozenCompetitiveCase::timeToFirstGhostMs);
    const auto stable = sortedLatencies(snapshot, &FrozenCompetitiveCase::timeToStableMs);
    // The own percentiles arrive ready in the aggregate, while Brindlet's are computed here from
    // the snapshot. They time different things, generation against text appearing, so the line
    // names each measure. A latency that was never recorded shows as 0ms.
    const Scoring::Percentiles& generation = murvel->aggregate.generateLatencyMs;
    lines.push_back("Latency: Murvel generation p50 " + fixed(generation.p50, 0) + "ms / p95 " +
                    fixed(generation.p95, 0) + "ms; Brindlet first ghost p50 " + fixed(percentile(firstGhost, 0.5), 0) +
                    "ms / p95 " + fixed(percentile(firstGhost, 0.95), 0) + "ms, stable p50 " +
                    fixed(percentile(stable, 0.5), 0) + "ms / p95 " + fixed(percentile(stable, 0.95), 0) + "ms.");
    for (auto& line : blindReview(review, corpus, *murvel, *brindlet)) lines.push_back(std::move(line));
    return joined(lines);
}

}  // namespace murvel::CompetitiveReportRenderer
