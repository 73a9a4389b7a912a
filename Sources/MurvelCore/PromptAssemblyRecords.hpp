#pragma once

// The records of the section prompt: the ten sections, their budget rules,
// what each got, and the assembled result.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

// Declaration order is also the order of every allocation list.
enum class PromptSection {
    userPrompt,
    appInstructions,
    generalInfo,
    screenshot,
    pasteboard,
    farBeforeCursor,
    nearBeforeCursor,
    beforeCursorSentence,
    afterCursor,
    nearAfterCursor,
};

enum class SectionTruncation {
    none,    // whole or not at all
    hard,    // cut at the end
    before,  // cut at the beginning, keeping the text nearest a caret after it
    after,   // cut at the end, keeping the text nearest a caret before it
};

namespace PromptSections {
inline constexpr std::array<PromptSection, 10> allCases = {
    PromptSection::userPrompt,       PromptSection::appInstructions,      PromptSection::generalInfo,
    PromptSection::screenshot,       PromptSection::pasteboard,           PromptSection::farBeforeCursor,
    PromptSection::nearBeforeCursor, PromptSection::beforeCursorSentence, PromptSection::afterCursor,
    PromptSection::nearAfterCursor};
std::string_view rawValue(PromptSection section);
std::optional<PromptSection> fromRawValue(std::string_view raw);
std::string_view rawValue(SectionTruncation truncation);
std::optional<SectionTruncation> truncationFromRawValue(std::string_view raw);
}  // namespace PromptSections

struct SectionSpec {
    std::string heading;         // on its own line above the content
    std::string footer;          // on its own line below it
    std::int64_t minBudget = 0;  // tokens; a section that cannot get these is left out
    std::int64_t maxBudget = 0;  // the most content tokens it may take
    std::int64_t priority = 0;   // higher is served first
    SectionTruncation truncation = SectionTruncation::none;

    bool operator==(const SectionSpec&) const = default;
};

struct SectionAllocation {
    PromptSection section = PromptSection::userPrompt;
    // The fitted text when included, the collected text when not.
    std::string content;
    std::int64_t contentTokens = 0;
    std::int64_t headingTokens = 0;  // heading plus footer
    bool isIncluded = false;

    bool operator==(const SectionAllocation&) const = default;
};

struct AssembledPrompt {
    std::string text;
    // The text before the caret exactly as captured, untrimmed.
    std::string continuedText;
    std::vector<SectionAllocation> allocations;

    // The sections that made it into the text, in declaration order.
    std::vector<PromptSection> included() const;

    bool operator==(const AssembledPrompt&) const = default;
};

void to_json(nlohmann::json& json, PromptSection section);
void from_json(const nlohmann::json& json, PromptSection& section);

}  // namespace murvel
