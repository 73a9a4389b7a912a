#pragma once

#include "EvalKit/EvalCase.hpp"
#include "EvalKit/Scoring.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Names the first recognisable way in which a suggestion went wrong.
namespace murvel::FailureTriage {

enum class Kind {
    empty,
    echoedPrefix,
    chatty,
    multiline,
    controlToken,
    degenerateRepeat,
    truncatedMidWord,
    divergedEarly,
    divergedLate
};
inline constexpr std::array<Kind, 9> allKinds{
    Kind::empty,        Kind::echoedPrefix,     Kind::chatty,           Kind::multiline,
    Kind::controlToken, Kind::degenerateRepeat, Kind::truncatedMidWord, Kind::divergedEarly,
    Kind::divergedLate};
std::string_view kindName(Kind kind);
std::optional<Kind> kindNamed(std::string_view name);

// None means the suggestion did not fail.
std::optional<Kind> classify(std::string_view raw, std::string_view cleaned, const EvalCase& evalCase,
                             const Scoring::CaseOutcome& outcome);

// Counts, largest first; equal counts by kind name, descending.
std::vector<std::pair<Kind, int>> histogram(const std::vector<std::optional<Kind>>& kinds);

std::optional<std::string> leakedControlToken(std::string_view raw);
bool echoesPrefix(std::string_view suggestion, std::string_view prefix);
bool isChatty(std::string_view suggestion);
bool isDegenerate(std::string_view suggestion);
bool droppedMostOfOutput(std::string_view raw, std::string_view cleaned);

}  // namespace murvel::FailureTriage
