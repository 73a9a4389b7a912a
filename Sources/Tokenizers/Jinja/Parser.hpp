#pragma once

#include "Tokenizers/Jinja/Syntax.hpp"

#include <vector>

namespace murvel::Jinja {

// The statement tree of a lexed template. Throws ChatTemplateError (syntax).
Body parse(std::vector<Segment> segments);

}  // namespace murvel::Jinja
