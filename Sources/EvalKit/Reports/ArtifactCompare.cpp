/*
 * Compares one strategy from each of two recordings and renders the result as text. Spec::parse
 * splits an argument into path and strategy; run loads both sides, refuses recordings of different
 * corpora or splits, and scores the pair on four metrics. The outcome is packed into a new
 * artifact with a first and b second, an order that crossArtifact relies on when it labels the
 * sides. Failures are thrown as Error values that carry the message and, where there are any, the
 * details as fields.
 */
#include "EvalKit/Reports/ArtifactCompare.hpp"

#include "EvalKit/Reports/CostSensitivity.hpp"
#include "EvalKit/Reports/ReportRenderer.hpp"
#include "EvalKit/Reports/ReportText.hpp"

namespace murvel {
namespace ArtifactCompare {

Error Error::needExactlyTwo(int received) {
    Error e(Kind::needExactlyTwo,
            "`--compare` needs exactly two `path:strategy` arguments (got " + std::to_string(received) + ").");
    e.count = received;
    return e;
}

Error Error::missingStrategySeparator(std::string raw) {
    Error e(Kind::missingStrategySeparator,
            "Could not parse `--compare " + raw +
                "`. Expected `path:strategy` (e.g. recordings/phase4-qwen.json:raw-wide).");
    e.argument = std::move(raw);
    return e;
}

Error Error::emptyPath(std::string raw) {
    Error e(Kind::emptyPath, "Empty path in `--compare " + raw + "`.");
    e.argument = std::move(raw);
    return e;
}

Error Error::emptyStrategy(std::string raw) {
    Error e(Kind::emptyStrategy, "Empty strategy name in `--compare " + raw + "`.");
    e.argument = std::move(raw);
    return e;
}

// Lists the strategies the file does have, separated by commas, or "(none)" when it has none, so
// that the name can be corrected from the message alone.
Error Error::unknownStrategy(std::string name, std::string inFile, std::vector<std::string> available) {
    std::string names;
    for (std::size_t i = 0; i < available.size(); ++i) names += (i > 0 ? ", " : "") + available[i];
    if (available.empty()) names = "(none)";
    // The message must be complete before the strings are moved into the fields below, because a
    // moved-from string no longer reliably holds its text. The other factories that take strings
    // keep the same order.
    Error e(Kind::unknownStrategy, "Recording " + inFile + " has no strategy named \u201C" + name +
                                       "\u201D. Strategies in this file: " + names + ".");
    e.name = std::move(name);
    e.inFile = std::move(inFile);
    e.available = std::move(available);
    return e;
}

// Only the first 12 characters of each hash appear in the message, and a shorter hash is shown
// whole; the fields keep the full values.
Error Error::corpusMismatch(std::string a, std::string b) {
    Error e(Kind::corpusMismatch, "Corpus SHA mismatch (" + a.substr(0, 12) + "\u2026 vs " + b.substr(0, 12) +
                                      "\u2026). Comparing recordings of different corpora would pair unrelated cases.");
    e.a = std::move(a);
    e.b = std::move(b);
    return e;
}

Error Error::splitMismatch(std::string a, std::string b) {
    Error e(Kind::splitMismatch, "Split mismatch (\u201C" + a + "\u201D vs \u201C" + b +
                                     "\u201D). Dev and test share a corpus SHA, so a slip here would look like a real "
                                     "comparison of different questions.");
    e.a = std::move(a);
    e.b = std::move(b);
    return e;
}

Error Error::noOverlappingCases() {
    return Error(Kind::noOverlappingCases, "The two strategies share no case ids. Nothing to pair.");
}

Spec Spec::parse(std::string_view raw) {
    // Splitting at the last colon lets the path contain colons itself: "C:/runs/x.json:raw" gives
    // the path "C:/runs/x.json" and the strategy "raw". A strategy name therefore cannot contain
    // one.
    const std::size_t colon = raw.rfind(':');
    // A colon in first place leaves no path and is reported in the same way as a missing colon.
    // "x.json:" gets past this check and fails below as an empty strategy.
    if (colon == std::string_view::npos || colon == 0) throw Error::missingStrategySeparator(std::string(raw));
    Spec spec{std::string(raw.substr(0, colon)), std::string(raw.substr(colon + 1))};
    if (spec.strategy.empty()) throw Error::emptyStrategy(std::string(raw));
    return spec;
}

Result run(const std::vector<Spec>& specs, const EvalRunner::Options& options) {
    // Checked before any file is loaded, and it makes the accesses to specs[0] and specs[1] below
    // valid.
    if (specs.size() != 2) throw Error::needExactlyTwo(static_cast<int>(specs.size()));
    struct Side {
        RunArtifact run;
        StrategyResult strategy;
    };
    const auto load = [](const Spec& spec) {
        Side side{RunArtifact::load(spec.path), {}};
        const StrategyResult* found = side.run.strategy(spec.strategy);
        if (!found) {
            std::vector<std::string> names;
            for (const StrategyResult& s : side.run.strategies) names.push_back(s.name);
            throw Error::unknownStrategy(spec.strategy, spec.path, std::move(names));
        }
        // The result is copied into the side, so later code does not depend on the pointer that
        // the lookup in side.run returned.
        side.strategy = *found;
        return side;
    };
    const Side a = load(specs[0]);
    const Side b = load(specs[1]);
    // Both recordings must match in corpus and split, since cases are paired by id and an id says
    // nothing about which questions it came from.
    if (a.run.run.corpus.sha256 != b.run.run.corpus.sha256) {
        throw Error::corpusMismatch(a.run.run.corpus.sha256, b.run.run.corpus.sha256);
    }
    if (a.run.run.corpus.split != b.run.run.corpus.split) {
        throw Error::splitMismatch(a.run.run.corpus.split, b.run.run.corpus.split);
    }
    // One gate serves both sides: the first recording's if it has one, otherwise the second's, and
    // the standard cost if neither has any. Scoring a and b at different distraction costs would
    // make their difference meaningless.
    const std::optional<GateSpec> gate = a.run.gate ? a.run.gate : b.run.gate;
    const Scoring::DistractionCost cost = gate ? gate->distractionCost : Scoring::DistractionCost::standard;
    std::vector<PairedStats::Comparison> comparisons;
    // The order matters, because the first comparison that comes back supplies the case count for
    // the check below and for the report. A metric for which compare returns nothing is left out.
    for (const Scoring::Metric metric : {Scoring::Metric::netValue, Scoring::Metric::netValueLambda2,
                                         Scoring::Metric::charsSaved, Scoring::Metric::charsSavedSplitPunctuation}) {
        if (auto c = EvalRunner::compare(a.strategy, b.strategy, metric, cost, options)) comparisons.push_back(*c);
    }
    // Covers both outcomes: no metric could be compared, or the first comparison holds no pairs.
    if (comparisons.empty() || comparisons.front().n <= 0) throw Error::noOverlappingCases();
    Result result;
    result.aPath = specs[0].path;
    result.bPath = specs[1].path;
    result.aModel = a.run.run.model;
    result.bModel = b.run.run.model;
    result.artifact.schemaVersion = 4;
    // The run details come from the first recording alone. Corpus and split are equal by now, but
    // the models can differ, which is why both are also kept in aModel and bModel.
    result.artifact.run = a.run.run;
    result.artifact.strategies = {a.strategy, b.strategy};
    result.artifact.comparisons = std::move(comparisons);
    result.artifact.gate = gate;
    return result;
}

}  // namespace ArtifactCompare

// Tolerates an incomplete result: a missing strategy prints an empty name, and a result without
// comparisons prints an overlap of 0. The corpus and split shown are those of the first recording,
// which run has already matched against the second.
std::string ReportRenderer::crossArtifact(const ArtifactCompare::Result& result) {
    const RunArtifact& artifact = result.artifact;
    const auto strategyName = [&](std::size_t i) {
        return i < artifact.strategies.size() ? artifact.strategies[i].name : std::string();
    };
    const int overlapping = artifact.comparisons.empty() ? 0 : artifact.comparisons.front().n;
    return reporttext::joined({
        "Murvel cross-artifact compare \u2014 paired by case id, clustered by document.",
        "  Delta is mean(a) \u2212 mean(b). First `--compare` is a, second is b.",
        "  a: " + result.aPath + "  " + strategyName(0) + "  [" + result.aModel.display + "]  [" + result.aModel.id +
            "]",
        "  b: " + result.bPath + "  " + strategyName(1) + "  [" + result.bModel.display + "]  [" + result.bModel.id +
            "]",
        "  corpus sha=" + artifact.run.corpus.sha256 + "  split=" + artifact.run.corpus.split +
            "  overlapping n=" + std::to_string(overlapping),
        "",
        comparisonBlock(artifact),
        "",
        sensitivityBlock(artifact, 10000),
    });
}

}  // namespace murvel
