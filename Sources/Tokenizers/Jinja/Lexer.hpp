#pragma once

#include "Tokenizers/Jinja/Syntax.hpp"

#include <string_view>
#include <vector>

namespace murvel::Jinja {

// Splits a template into text, {{ output }} and {% statement %} segments,
// trimmed as the transformers library renders chat templates (trim_blocks
// and lstrip_blocks on). Throws ChatTemplateError (syntax).
std::vector<Segment> lex(std::string_view src);

}  // namespace murvel::Jinja
