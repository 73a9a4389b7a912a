/*
 * Builds the variable parts of error messages about model files: a file's name is quoted only if
 * it passes a character and length check, and a JSON failure is reduced to a line, column and
 * byte.
 */
#include "LocalLM/ErrorText.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace murvel::ErrorText {

std::string shown(std::string_view name, std::string_view otherwise) {
    const bool vocabulary = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-' || c == '/';
    });
    return vocabulary ? "'" + std::string(name) + "'" : std::string(otherwise);
}

std::string jsonPosition(std::string_view text, const std::exception& error) {
    const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error);
    if (!parse) return "an unknown position";
    // The parser counts the byte it stopped on.
    const std::size_t at = std::min<std::size_t>(parse->byte > 0 ? parse->byte - 1 : 0, text.size());
    const std::string_view before = text.substr(0, at);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t lineStart = before.rfind('\n');
    const std::size_t column = at - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + " (byte " + std::to_string(at) + ")";
}

}  // namespace murvel::ErrorText
