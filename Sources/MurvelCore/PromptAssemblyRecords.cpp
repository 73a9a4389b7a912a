/*
 * Gives sections and truncation modes fixed text names, converts sections to and from JSON by
 * those names, and lists the sections a finished prompt includes. Reading goes through the same
 * rawValue switch as writing, so the two directions cannot drift apart. The section names also
 * break priority ties in PromptAssembly::allocate, so renaming one can change which of two equal
 * sections is served first.
 */
#include "MurvelCore/PromptAssemblyRecords.hpp"

#include <nlohmann/json.hpp>

namespace murvel {
namespace PromptSections {

std::string_view rawValue(PromptSection section) {
    switch (section) {
        case PromptSection::userPrompt:
            return "userPrompt";
        case PromptSection::appInstructions:
            return "appInstructions";
        case PromptSection::generalInfo:
            return "generalInfo";
        case PromptSection::screenshot:
            return "screenshot";
        case PromptSection::pasteboard:
            return "pasteboard";
        case PromptSection::farBeforeCursor:
            return "farBeforeCursor";
        case PromptSection::nearBeforeCursor:
            return "nearBeforeCursor";
        case PromptSection::beforeCursorSentence:
            return "beforeCursorSentence";
        case PromptSection::afterCursor:
            return "afterCursor";
        case PromptSection::nearAfterCursor:
            return "nearAfterCursor";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "userPrompt";
}

// Compares exact names, case included, and finds just the sections listed in allCases.
std::optional<PromptSection> fromRawValue(std::string_view raw) {
    for (PromptSection section : allCases)
        if (rawValue(section) == raw) return section;
    return std::nullopt;
}

std::string_view rawValue(SectionTruncation truncation) {
    switch (truncation) {
        case SectionTruncation::none:
            return "none";
        case SectionTruncation::hard:
            return "hard";
        case SectionTruncation::before:
            return "before";
        case SectionTruncation::after:
            return "after";
    }
    return "none";
}

std::optional<SectionTruncation> truncationFromRawValue(std::string_view raw) {
    for (SectionTruncation t :
         {SectionTruncation::none, SectionTruncation::hard, SectionTruncation::before, SectionTruncation::after})
        if (rawValue(t) == raw) return t;
    return std::nullopt;
}

}  // namespace PromptSections

// Follows the order of allocations, which allocate leaves in the enumeration's order, not by
// priority.
std::vector<PromptSection> AssembledPrompt::included() const {
    std::vector<PromptSection> out;
    for (const SectionAllocation& allocation : allocations)
        if (allocation.isIncluded) out.push_back(allocation.section);
    return out;
}

void to_json(nlohmann::json& json, PromptSection section) {
    json = std::string(PromptSections::rawValue(section));
}

// An unknown name throws other_error, and a JSON value that is not a string already throws in get.
// In both cases section keeps its old value, since it is assigned last.
void from_json(const nlohmann::json& json, PromptSection& section) {
    auto parsed = PromptSections::fromRawValue(json.get<std::string>());
    if (!parsed) throw nlohmann::json::other_error::create(501, "unknown prompt section: " + json.dump(), &json);
    section = *parsed;
}

}  // namespace murvel
