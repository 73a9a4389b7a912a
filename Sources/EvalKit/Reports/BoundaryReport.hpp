#pragma once

#include "EvalKit/EvalCase.hpp"
#include "EvalKit/RunArtifact.hpp"
#include "EvalKit/Scoring.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How the first character of each shown suggestion relates to the expected
// text, and what repairing only that character could win at most.
namespace murvel::BoundaryReport {

enum class Divergence { none, spuriousLeadingSpace, missingLeadingSpace, caseMismatch, leadingNewline, content };
inline constexpr std::array<Divergence, 6> allDivergences{
    Divergence::none,         Divergence::spuriousLeadingSpace, Divergence::missingLeadingSpace,
    Divergence::caseMismatch, Divergence::leadingNewline,       Divergence::content};
std::string_view divergenceName(Divergence divergence);
std::optional<Divergence> divergenceNamed(std::string_view name);
std::string_view explanation(Divergence divergence);
// Repairable by changing the first character alone.
bool isBoundary(Divergence divergence);

struct Row {
    Divergence divergence = Divergence::none;
    int count = 0;
    std::map<std::string, int> byCaretType;

    friend bool operator==(const Row&, const Row&) = default;
};

struct Rows {
    std::vector<Row> rows;
    int shown = 0;
};

Divergence classify(std::string_view suggestion, const EvalCase& evalCase);
Rows rows(const std::vector<RecordedCase>& recorded, const std::vector<EvalCase>& cases);
double recoverableCeiling(const std::vector<RecordedCase>& recorded, const std::vector<EvalCase>& cases,
                          Scoring::AcceptMode mode);

}  // namespace murvel::BoundaryReport
