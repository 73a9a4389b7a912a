#pragma once

// The core model's text rules as the evaluation calls them on its own
// character lists, so scoring, slicing and triage use them one way.

#include "EvalKit/Characters.hpp"
#include "MurvelCore/CaretType.hpp"
#include "MurvelCore/GenerationContract.hpp"
#include "MurvelCore/TextContext.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace murvel::evaltext {

inline std::string_view caretTypeName(CaretType type) {
    return CaretTypes::rawValue(type);
}
inline std::optional<CaretType> caretTypeNamed(std::string_view name) {
    return CaretTypes::fromRawValue(name);
}
CaretType classifyCaret(std::string_view prefix);

bool isWordCharacter(std::string_view character);

// Number of characters of the leading word chunk of chars[from...]: never 0
// unless nothing is left.
std::size_t leadingWordChunkLength(const Characters& chars, std::size_t from, bool includeTrailingPunctuation);

}  // namespace murvel::evaltext
