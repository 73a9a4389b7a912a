#pragma once

// The user's choice of suggestion length: it sets the generation token cap
// and the character caps of output cleaning.

#include "MurvelCore/CompletionPromptCleanPolicy.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace murvel {

// `short` and `long` are keywords here, hence the trailing underscores; the
// raw values are the plain words.
enum class CompletionLength { short_, medium, long_, veryLong, ultraLong };

inline constexpr std::array<CompletionLength, 5> allCompletionLengths = {
    CompletionLength::short_, CompletionLength::medium, CompletionLength::long_, CompletionLength::veryLong,
    CompletionLength::ultraLong};

// The cleaner keeps the confident (longer) cap only when the model's leading
// margin reaches this.
inline constexpr double completionLengthConfidentLeadingMargin = 0.5;

std::string_view rawValue(CompletionLength length);  // also its id
std::optional<CompletionLength> completionLengthFromRawValue(std::string_view raw);
std::string_view menuTitle(CompletionLength length);
std::int64_t maxChars(CompletionLength length);
std::int64_t confidentMaxChars(CompletionLength length);
std::int64_t maxTokens(CompletionLength length);
// How output is cleaned at this length: the confident cap as the cap, the
// length's own cap as the cautious one.
CompletionPrompt::CleanPolicy cleanPolicy(CompletionLength length);

void to_json(nlohmann::json& json, CompletionLength length);
void from_json(const nlohmann::json& json, CompletionLength& length);

}  // namespace murvel
