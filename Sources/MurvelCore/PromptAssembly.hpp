#pragma once

// Turns a captured context into one prompt for a given model under a token
// budget: up to ten named sections, each with a budget rule, served greedily
// by priority and laid out in the model family's template.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MurvelCore/ModelChoice.hpp"
#include "MurvelCore/PromptAssemblyRecords.hpp"
#include "MurvelCore/TextContext.hpp"
#include "MurvelCore/TokenCounting.hpp"

namespace murvel {

namespace CursorSplit {

struct Before {
    std::string far;  // whole chunks counted from the start of the text
    std::string near;
    std::string sentence;  // the current sentence up to the caret
    bool operator==(const Before&) const = default;
};

struct After {
    std::string near;
    std::string far;
    bool operator==(const After&) const = default;
};

Before before(std::string_view text, std::size_t chunkChars);
After after(std::string_view text, std::size_t nearMaxChars);
// Byte offset where the current sentence begins.
std::size_t currentSentenceStart(std::string_view text);
// (far, near): far the whole chunks from the start, near the rest.
std::pair<std::string_view, std::string_view> chunksFromStart(std::string_view text, std::size_t chunkChars);

}  // namespace CursorSplit

namespace PromptAssembly {

using SectionSpecs = std::map<PromptSection, SectionSpec>;
using SectionContents = std::map<PromptSection, std::string>;

inline constexpr std::int64_t totalBudgetTokens = 512;
inline constexpr std::size_t chunkChars = 256;
inline constexpr std::size_t nearAfterChars = 120;

namespace GeneralInfoLabel {
inline constexpr std::string_view activeApp = "Active app: ";
inline constexpr std::string_view windowTitle = "Window title: ";
inline constexpr std::string_view field = "Field: ";
inline constexpr std::string_view context = "Context in which I am typing (e.g. domain/contact/channel/document): ";
inline constexpr std::array<std::string_view, 4> all = {activeApp, windowTitle, field, context};
}  // namespace GeneralInfoLabel

// The sections placed by render order; the three before the caret are
// placed by the layout itself.
const std::vector<PromptSection>& renderOrder();

// The built-in rules, a new map on every call.
SectionSpecs defaultSpecs();

// Nothing for a selection or fewer than 2 non-blank characters before the
// caret. Absent rules mean defaultSpecs().
std::optional<AssembledPrompt> build(const TextContext& context, const ModelChoice& model,
                                     const TokenCounting& tokenCounter, std::int64_t totalBudget,
                                     const std::optional<SectionSpecs>& specs, std::string_view personaPrompt,
                                     std::string_view appInstructions);

// Only sections whose text is not blank.
SectionContents collect(const TextContext& context, std::string_view personaPrompt, std::string_view appInstructions);
std::vector<SectionAllocation> allocate(const SectionContents& contents, const SectionSpecs& specs, std::int64_t budget,
                                        const TokenCounting& counter);
std::string fit(std::string_view text, std::int64_t maxTokens, SectionTruncation truncation,
                const TokenCounting& counter);
std::string render(const std::vector<SectionAllocation>& allocations, const SectionSpecs& specs,
                   const ModelChoice& model);
// The start of the prompt `render` makes, up to where the typed text begins: the layout, the persona and
// the application's instructions, the field's details, clipboard, screen and the text after the caret.
// The prompts of one field share it while its text grows.
std::string contextHead(const std::vector<SectionAllocation>& allocations, const SectionSpecs& specs,
                        const ModelChoice& model);

// The opening that every prompt rendered for `model` with this persona prompt starts with, whatever the
// context: the layout's fixed start and the persona prompt with the blank line after it. A prompt whose
// persona had to be cut, or that has nothing after the start, shares a little less of it.
std::string head(const ModelChoice& model, std::string_view personaPrompt);

std::optional<std::string> generalInfo(const TextContext& context);
std::string format(const SectionSpec& spec, std::string_view content);
std::int64_t wrapTokens(const SectionSpec& spec, const TokenCounting& counter);

}  // namespace PromptAssembly
}  // namespace murvel
