#pragma once

#include "EvalKit/EvalCase.hpp"
#include "EvalKit/JsonReader.hpp"

#include <functional>
#include <optional>
#include <string>

namespace murvel {

// Finds one member of a context object by its field name; none when it is
// absent or null. Each corpus file keeps its own key spelling behind it.
using ContextMember = std::function<std::optional<JsonReader>(const std::string& field)>;

// The recorded context of a case: every text optional, the source
// "accessibility" or "keystrokeBuffer" when given.
CaseContext readCaseContext(const ContextMember& member);

}  // namespace murvel
