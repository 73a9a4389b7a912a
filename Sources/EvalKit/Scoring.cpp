/*
 * Turns a suggestion and its gold texts into a count of keystrokes saved, then folds many such
 * outcomes into averages. Both texts are normalized into Characters and reduced to the length of
 * their common prefix; scoreAgainst derives the savings from that, in one tap or chunk by chunk,
 * and score picks the gold that serves the suggestion best. The caller pairs an outcome with its
 * case through ScoredCase::of and hands the list to aggregate, which also prices the unaccepted
 * characters through DistractionCost.
 */
#include "EvalKit/Scoring.hpp"

#include "EvalKit/Characters.hpp"

#include <algorithm>
#include <cmath>

namespace murvel::Scoring {

std::string_view acceptModeName(AcceptMode mode) {
    return mode == AcceptMode::chunked ? "chunked" : "whole";
}

std::optional<AcceptMode> acceptModeNamed(std::string_view name) {
    if (name == "chunked") return AcceptMode::chunked;
    if (name == "whole") return AcceptMode::whole;
    return std::nullopt;
}

std::string_view metricName(Metric metric) {
    switch (metric) {
        case Metric::charsSaved:
            return "chars_saved";
        case Metric::netValueLambda2:
            return "net_value_lambda2";
        case Metric::netValue:
            return "net_value";
        case Metric::charsSavedSplitPunctuation:
            return "chars_saved_split_punct";
    }
    return "chars_saved";
}

// Searches allMetrics through metricName, so a new metric must be added to both before its name
// can be found.
std::optional<Metric> metricNamed(std::string_view name) {
    for (const Metric m : allMetrics) {
        if (metricName(m) == name) return m;
    }
    return std::nullopt;
}

std::optional<Metric> parseMetric(std::string_view name) {
    if (name == "chars_saved_per_case") return Metric::charsSaved;
    return metricNamed(name);
}

// Grows linearly up to a ceiling of lambda: with lambda 2 and saturation 40, 10 wasted characters
// cost 0.5 and 40 or more cost 2. Zero or negative waste costs nothing, and the saturation test
// keeps the division away from zero.
double DistractionCost::cost(int wastedChars) const {
    if (wastedChars < 1 || saturationChars < 1) return 0;
    return lambda * std::min(static_cast<double>(wastedChars) / static_cast<double>(saturationChars), 1.0);
}

CaseOutcome CaseOutcome::make(bool shown, int charsSaved, int taps, int acceptedChars, int suggestionChars,
                              bool harmful, bool firstChunkMatch, std::optional<int> charsSavedSplitPunctuation) {
    return CaseOutcome{shown,
                       charsSaved,
                       taps,
                       acceptedChars,
                       suggestionChars,
                       harmful,
                       firstChunkMatch,
                       charsSavedSplitPunctuation.value_or(charsSaved)};
}

ScoredCase ScoredCase::of(const EvalCase& evalCase, const CaseOutcome& outcome) {
    ScoredCase s;
    s.id = evalCase.id;
    s.documentID = evalCase.documentID;
    s.domain = evalCase.domain;
    s.caretType = evalCase.caretType;
    s.difficulty = evalCase.difficulty;
    s.expectNone = evalCase.expectNone;
    s.outcome = outcome;
    return s;
}

Percentiles Percentiles::of(std::vector<double> values) {
    if (values.empty()) return zero;
    std::sort(values.begin(), values.end());
    const auto pick = [&](double p) {
        const auto n = static_cast<double>(values.size());
        // The rank counts from 1. For ten values p50 takes rank 5 and p95 takes rank ceil(9.5) =
        // 10; a single value serves as both. The clamp keeps the index inside the list.
        const double rank = std::clamp(std::ceil(p * n), 1.0, n);
        return values[static_cast<std::size_t>(rank) - 1];
    };
    return {pick(0.5), pick(0.95)};
}

namespace {

std::size_t commonPrefix(const Characters& a, const Characters& b) {
    const std::size_t n = std::min(a.count(), b.count());
    std::size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// The walk only ever takes chunks that lie inside the common prefix.
ChunkWalk walk(const Characters& suggestion, std::size_t sharedPrefix, bool includeTrailingPunctuation) {
    ChunkWalk result;
    std::size_t position = 0;
    while (position < suggestion.count()) {
        const std::size_t length = evaltext::leadingWordChunkLength(suggestion, position, includeTrailingPunctuation);
        // A zero length would never advance the position, so it ends the loop. A chunk is taken
        // whole or not at all: with chunks of 4 and 3 and a shared prefix of 6, the second would
        // end at 7, leaving 4 characters and 1 tap.
        if (length == 0 || position + length > sharedPrefix) break;
        position += length;
        ++result.taps;
    }
    result.chars = static_cast<int>(position);
    return result;
}

bool firstChunkMatches(const Characters& suggestion, std::size_t sharedPrefix) {
    if (suggestion.empty()) return false;
    const std::size_t length = evaltext::leadingWordChunkLength(suggestion, 0, true);
    return length > 0 && length <= sharedPrefix;
}

struct GoldScore {
    CaseOutcome outcome;
    int rawSaving = 0;
};

GoldScore scoreAgainst(const Characters& suggestion, const Characters& gold, AcceptMode mode) {
    const std::size_t shared = commonPrefix(suggestion, gold);
    const int length = static_cast<int>(suggestion.count());
    int raw = 0;
    int taps = 0;
    int split = 0;
    if (mode == AcceptMode::whole) {
        // One tap takes everything, so a mismatch anywhere before the suggestion's end saves
        // nothing. A 7-character suggestion that fully matches saves 6.
        if (shared == suggestion.count()) {
            raw = length - 1;
            taps = 1;
            split = raw;
        }
    } else {
        const ChunkWalk joined = walk(suggestion, shared, true);
        const ChunkWalk separate = walk(suggestion, shared, false);
        // Each tap costs one keystroke: 11 characters taken in 2 taps save 9. The separate walk
        // feeds only the split-punctuation figure; the reported taps come from the joined one.
        raw = joined.chars - joined.taps;
        taps = joined.taps;
        split = separate.chars - separate.taps;
    }
    // The accepted count is the full shared prefix, even where it ends inside a chunk or whole
    // mode took nothing. A raw saving below 1 is harmful, so a fully matching one-character
    // suggestion is harmful too: its tap costs as much as it yields.
    CaseOutcome outcome{true,
                        std::max(raw, 0),
                        taps,
                        static_cast<int>(shared),
                        length,
                        raw < 1,
                        firstChunkMatches(suggestion, shared),
                        std::max(split, 0)};
    return {outcome, raw};
}

}  // namespace

ChunkWalk chunkedAccept(std::string_view suggestion, std::string_view gold, bool includeTrailingPunctuation) {
    const Characters s = Characters::normalized(suggestion);
    const Characters g = Characters::normalized(gold);
    return walk(s, commonPrefix(s, g), includeTrailingPunctuation);
}

bool firstChunkMatches(std::string_view suggestion, std::string_view gold) {
    const Characters s = Characters::normalized(suggestion);
    const Characters g = Characters::normalized(gold);
    return firstChunkMatches(s, commonPrefix(s, g));
}

int commonPrefixChars(std::string_view a, std::string_view b) {
    return static_cast<int>(commonPrefix(Characters::normalized(a), Characters::normalized(b)));
}

CaseOutcome score(std::string_view suggestion, std::string_view gold, AcceptMode mode) {
    if (suggestion.empty()) return CaseOutcome::abstained;
    return scoreAgainst(Characters::normalized(suggestion), Characters::normalized(gold), mode).outcome;
}

CaseOutcome score(std::string_view suggestion, const EvalCase& evalCase, AcceptMode mode) {
    if (suggestion.empty()) return CaseOutcome::abstained;
    const Characters s = Characters::normalized(suggestion);
    const int length = static_cast<int>(s.count());
    // The starting point is a shown suggestion that saves nothing and is harmful. It is the result
    // for cases that expect silence and stays when no gold does better.
    CaseOutcome best{true, 0, 0, 0, length, true, false, 0};
    if (evalCase.expectNone) return best;
    for (const std::string& candidate : evalCase.golds()) {
        const GoldScore scored = scoreAgainst(s, Characters::normalized(candidate), mode);
        // A larger saving wins. On equal savings the longer shared prefix wins: if two golds both
        // save 0 but share 2 and 5 characters, the second is kept and lowers the waste. A full tie
        // keeps the earlier gold.
        if (scored.rawSaving > best.charsSaved ||
            (scored.outcome.charsSaved == best.charsSaved && scored.outcome.acceptedChars > best.acceptedChars)) {
            best = scored.outcome;
        }
    }
    return best;
}

Aggregate aggregate(const std::vector<ScoredCase>& cases, const DistractionCost& cost) {
    if (cases.empty()) return Aggregate::empty;
    const double n = static_cast<double>(cases.size());
    int shown = 0;
    int harmful = 0;
    int negatives = 0;
    int negativesShown = 0;
    int saved = 0;
    int savedSplit = 0;
    int firstChunk = 0;
    int errors = 0;
    double suggestionChars = 0;
    double wastedCost = 0;
    double wasted = 0;
    std::vector<double> promptTimes;
    std::vector<double> generateTimes;
    for (const ScoredCase& c : cases) {
        const CaseOutcome& o = c.outcome;
        saved += o.charsSaved;
        savedSplit += o.charsSavedSplitPunctuation;
        if (o.harmful) ++harmful;
        if (o.firstChunkMatch) ++firstChunk;
        if (c.errored) ++errors;
        if (c.expectNone) {
            ++negatives;
            if (o.shown) ++negativesShown;
        }
        // Waste, length and latency are gathered from shown cases alone, so abstentions do not
        // pull down the latency percentiles or the per-shown means.
        if (o.shown) {
            ++shown;
            const int waste = o.suggestionChars - o.acceptedChars;
            suggestionChars += o.suggestionChars;
            wastedCost += cost.cost(waste);
            wasted += std::max(waste, 0);
            promptTimes.push_back(c.promptMS);
            generateTimes.push_back(c.generateMS);
        }
    }
    // Guards ratios whose denominator can be zero, as when every case abstained; n is at least 1
    // after the early return.
    const auto over = [](double value, int denominator) { return denominator == 0 ? 0.0 : value / denominator; };
    Aggregate a;
    a.n = static_cast<int>(cases.size());
    a.shown = shown;
    a.negatives = negatives;
    a.coverage = shown / n;
    a.charsSavedPerCase = saved / n;
    a.charsSavedPerShown = over(saved, shown);
    a.charsSavedTotal = saved;
    a.distractionRate = harmful / n;
    a.precision = shown == 0 ? 0.0 : 1.0 - static_cast<double>(harmful) / shown;
    a.firstChunkMatchRate = firstChunk / n;
    a.falseFireRate = over(negativesShown, negatives);
    a.meanSuggestionChars = over(suggestionChars, shown);
    // The penalty is a fixed 2 per harmful case, independent of cost: 10 characters saved and 2
    // harmful over 4 cases give (10 - 4) / 4 = 1.5. The next figure subtracts the graded waste
    // cost instead.
    a.netValueLambda2 = (saved - 2.0 * harmful) / n;
    a.netValue = (saved - wastedCost) / n;
    a.wastedCharsPerShown = over(wasted, shown);
    a.charsSavedPerCaseSplitPunctuation = savedSplit / n;
    a.generationErrors = errors;
    a.promptLatencyMs = Percentiles::of(std::move(promptTimes));
    a.generateLatencyMs = Percentiles::of(std::move(generateTimes));
    return a;
}

}  // namespace murvel::Scoring
