#pragma once

// One writing situation of the private head-to-head against Brindlet: the
// text around the caret, the expected continuation, the context on screen and
// which context sources either product may use.

#include "EvalKit/EvalCase.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

enum class CompetitiveScenarioKind { primaryQuality, contextAblation, interaction };
inline constexpr std::array<CompetitiveScenarioKind, 3> allCompetitiveScenarioKinds{
    CompetitiveScenarioKind::primaryQuality, CompetitiveScenarioKind::contextAblation,
    CompetitiveScenarioKind::interaction};
std::string_view rawValue(CompetitiveScenarioKind kind);

enum class ClipboardRelevance { absent, useful, irrelevant };
inline constexpr std::array<ClipboardRelevance, 3> allClipboardRelevances{
    ClipboardRelevance::absent, ClipboardRelevance::useful, ClipboardRelevance::irrelevant};
std::string_view rawValue(ClipboardRelevance relevance);

enum class CompetitiveInteraction {
    initialSuggestion,
    partialAccept,
    resuggestAfterAccept,
    continuedTyping,
    midline,
    typoHandling,
    abstention
};
inline constexpr std::array<CompetitiveInteraction, 7> allCompetitiveInteractions{
    CompetitiveInteraction::initialSuggestion,
    CompetitiveInteraction::partialAccept,
    CompetitiveInteraction::resuggestAfterAccept,
    CompetitiveInteraction::continuedTyping,
    CompetitiveInteraction::midline,
    CompetitiveInteraction::typoHandling,
    CompetitiveInteraction::abstention};
std::string_view rawValue(CompetitiveInteraction interaction);

// The context sources a scenario lets the products use; an absent key in a
// file reads as on.
struct CompetitiveContextSources {
    bool screenshotOcr = true;
    bool clipboard = true;
    bool personalization = true;
    bool writingHistory = true;
    bool appMetadata = true;
    bool afterCursor = true;
    bool customInstructions = true;

    // "ocr", "clipboard", "personalization", "writing-history", "app-context",
    // "after-cursor", "instructions": those that are on, in this order.
    std::vector<std::string> enabledNames() const;

    friend bool operator==(const CompetitiveContextSources&, const CompetitiveContextSources&) = default;
};

struct CompetitiveSelectedRange {
    std::int64_t location = 0;
    std::int64_t length = 0;

    friend bool operator==(const CompetitiveSelectedRange&, const CompetitiveSelectedRange&) = default;
};

struct CompetitiveScenario {
    std::string id;
    std::string clusterId;
    CompetitiveScenarioKind kind = CompetitiveScenarioKind::primaryQuality;
    CompetitiveInteraction interaction = CompetitiveInteraction::initialSuggestion;
    std::string domain;
    std::string appFamily;
    std::string language;
    std::string prefix;
    std::string gold;
    std::vector<std::string> alternates;
    std::string textAfterCursor;
    bool expectNone = false;
    CaseContext context;
    std::optional<CompetitiveSelectedRange> selectedRange;
    std::optional<std::map<std::string, std::string>> fieldProperties;
    std::optional<std::string> appInstructions;
    std::optional<std::string> screenshotAsset;
    ClipboardRelevance clipboardRelevance = ClipboardRelevance::absent;
    CompetitiveContextSources sources;
    std::vector<std::string> tags;

    // Names on in the primary and off here / on here and off in the primary,
    // in ascending text order.
    std::vector<std::string> removedSources(const CompetitiveScenario& primary) const;
    std::vector<std::string> addedSources(const CompetitiveScenario& primary) const;

    // The evaluation case with only the context its sources allow; the screen
    // text is the given one, and only when screenshot OCR is on.
    EvalCase evalCase(const std::optional<std::string>& screenText) const;

    friend bool operator==(const CompetitiveScenario&, const CompetitiveScenario&) = default;
};

}  // namespace murvel
