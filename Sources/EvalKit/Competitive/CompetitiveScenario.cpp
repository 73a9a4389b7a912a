/*
 * Translates a scenario into the names and the evaluation case that the scoring and reports work
 * with. Context sources are compared through their names: enabledNames lists what is on, and
 * removedSources and addedSources take the difference of two such lists. evalCase applies the same
 * switches to the data, copying a source's content only when the scenario allows it.
 */
#include "EvalKit/Competitive/CompetitiveScenario.hpp"

#include "EvalKit/TextRules.hpp"

#include <algorithm>
#include <iterator>

namespace murvel {

std::string_view rawValue(CompetitiveScenarioKind kind) {
    switch (kind) {
        case CompetitiveScenarioKind::primaryQuality:
            return "primaryQuality";
        case CompetitiveScenarioKind::contextAblation:
            return "contextAblation";
        case CompetitiveScenarioKind::interaction:
            return "interaction";
    }
    // Every enumerator has returned by now; only a value cast from outside the enum gets here, and
    // it reads as the default kind. The two functions below end the same way.
    return "primaryQuality";
}

std::string_view rawValue(ClipboardRelevance relevance) {
    switch (relevance) {
        case ClipboardRelevance::absent:
            return "absent";
        case ClipboardRelevance::useful:
            return "useful";
        case ClipboardRelevance::irrelevant:
            return "irrelevant";
    }
    return "absent";
}

std::string_view rawValue(CompetitiveInteraction interaction) {
    switch (interaction) {
        case CompetitiveInteraction::initialSuggestion:
            return "initialSuggestion";
        case CompetitiveInteraction::partialAccept:
            return "partialAccept";
        case CompetitiveInteraction::resuggestAfterAccept:
            return "resuggestAfterAccept";
        case CompetitiveInteraction::continuedTyping:
            return "continuedTyping";
        case CompetitiveInteraction::midline:
            return "midline";
        case CompetitiveInteraction::typoHandling:
            return "typoHandling";
        case CompetitiveInteraction::abstention:
            return "abstention";
    }
    return "initialSuggestion";
}

// The names follow field order, not text order, so they have to be sorted before any set
// operation.
std::vector<std::string> CompetitiveContextSources::enabledNames() const {
    std::vector<std::string> names;
    if (screenshotOcr) names.emplace_back("ocr");
    if (clipboard) names.emplace_back("clipboard");
    if (personalization) names.emplace_back("personalization");
    if (writingHistory) names.emplace_back("writing-history");
    if (appMetadata) names.emplace_back("app-context");
    if (afterCursor) names.emplace_back("after-cursor");
    if (customInstructions) names.emplace_back("instructions");
    return names;
}

namespace {

// Takes its lists by value because it sorts them, and set_difference requires both ranges sorted
// by the same order.
std::vector<std::string> sortedDifference(std::vector<std::string> from, std::vector<std::string> minus) {
    std::sort(from.begin(), from.end());
    std::sort(minus.begin(), minus.end());
    std::vector<std::string> out;
    std::set_difference(from.begin(), from.end(), minus.begin(), minus.end(), std::back_inserter(out));
    return out;
}

}  // namespace

// If the primary has "ocr" and "clipboard" on and this scenario only "ocr", the result is
// "clipboard"; addedSources swaps the two sides and gives an empty list.
std::vector<std::string> CompetitiveScenario::removedSources(const CompetitiveScenario& primary) const {
    return sortedDifference(primary.sources.enabledNames(), sources.enabledNames());
}

std::vector<std::string> CompetitiveScenario::addedSources(const CompetitiveScenario& primary) const {
    return sortedDifference(sources.enabledNames(), primary.sources.enabledNames());
}

EvalCase CompetitiveScenario::evalCase(const std::optional<std::string>& screenText) const {
    EvalCase c;
    c.id = id;
    // The cluster serves as the document, so a primary and its ablations share one document id.
    c.documentID = clusterId;
    c.domain = domain;
    c.split = Split::test;
    c.caretType = evaltext::classifyCaret(prefix);
    c.difficulty = classifyDifficulty(prefix, gold);
    c.prefix = prefix;
    c.gold = gold;
    c.alternates = alternates;
    c.textAfterCursor = sources.afterCursor ? textAfterCursor : std::string();
    c.expectNone = expectNone;
    // These four fields are copied whatever the sources say. The switches for personalization,
    // writing history and custom instructions leave no trace in the case.
    c.context.appBundleId = context.appBundleId;
    c.context.fieldRole = context.fieldRole;
    c.context.selectedText = context.selectedText;
    c.context.source = context.source;
    // With app metadata off, these fields keep their defaults, so withheld context looks the same
    // as context that was never there.
    if (sources.appMetadata) {
        c.context.appName = context.appName;
        c.context.fieldLabel = context.fieldLabel;
        c.context.placeholderValue = context.placeholderValue;
        c.context.windowTitle = context.windowTitle;
        c.context.documentUrl = context.documentUrl;
    }
    if (sources.clipboard) c.context.clipboard = context.clipboard;
    if (sources.screenshotOcr) c.context.screenText = screenText;
    return c;
}

}  // namespace murvel
