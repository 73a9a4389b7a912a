/*
 * Turns parse and render failures into ChatTemplateError. A syntax error takes its position from
 * the thread-local errorSource and errorOffset, so both must be set before it is raised.
 */
#include "Tokenizers/Jinja/Syntax.hpp"

#include <algorithm>

namespace murvel::Jinja {

std::string lineAndColumn(std::string_view src, std::size_t offset) {
    offset = std::min(offset, src.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        // Columns count characters: UTF-8 continuation bytes (10xxxxxx) are skipped, so after "é",
        // two bytes, the column is 2.
        if (src[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(src[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

void syntaxError(const std::string& what) {
    throw ChatTemplateError(ChatTemplateError::Kind::syntax, "The chat template cannot be read: " + what + " at " +
                                                                 lineAndColumn(errorSource, errorOffset) + ".");
}

void renderError(const std::string& what) {
    throw ChatTemplateError(ChatTemplateError::Kind::render, "The chat template cannot be rendered: " + what + ".");
}

// Cuts at 40 bytes to keep messages short.
std::string shownName(const std::string& name) {
    return name.size() <= 40 ? name : name.substr(0, 40) + "...";
}

}  // namespace murvel::Jinja
