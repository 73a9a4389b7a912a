#pragma once

#include "EvalKit/Characters.hpp"
#include "EvalKit/EvalCase.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

// Cuts a document into evaluation cases at caret offsets drawn per caret type
// from seeded generators, so the same document and slicing settings give the same cases on
// every machine. Offsets and budgets count user-perceived characters.
namespace murvel::CorpusSlicer {

// Candidate offsets per caret type, ascending, indexed by the type's position
// in the list of all caret types.
using Candidates = std::array<std::vector<std::size_t>, 5>;

// Ordered by case id (byte order).
std::vector<EvalCase> slice(const EvalDocument& document, const SlicingSpec& spec);

std::size_t trimmedCount(const Characters& chars, std::size_t offset);
std::size_t goldNonWhitespace(const Characters& chars, std::size_t from, int budget);
std::string goldText(const Characters& chars, std::size_t from, int budget);
bool isFormulaicSuffix(const Characters& chars, std::size_t offset);
Candidates candidates(const Characters& chars, const SlicingSpec& spec);
std::vector<std::size_t> formulaicOffsets(const Characters& chars, const Candidates& byType, const SlicingSpec& spec);
EvalCase makeCase(const EvalDocument& document, const Characters& chars, std::size_t offset, CaretType type,
                  const SlicingSpec& spec);

}  // namespace murvel::CorpusSlicer
