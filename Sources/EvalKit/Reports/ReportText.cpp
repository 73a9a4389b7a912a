/*
 * Small text builders shared by the reports: numbers are formatted through TextFormat::fixed and
 * texts are cut through Unicode::prefix, so rounding and character counting stay the same
 * everywhere they are used.
 */
#include "EvalKit/Reports/ReportText.hpp"

#include "MurvelCore/TextFormat.hpp"
#include "MurvelBase/Unicode.hpp"

#include <cmath>

namespace murvel::reporttext {

std::string fixed(double value, int precision) {
    return TextFormat::fixed(value, precision);
}

std::string signedFixed(double value, int precision) {
    std::string text = fixed(value, precision);
    // The sign is judged on the finished text: 1.5 at two digits becomes "+1.50", zero becomes
    // "+0.00", and a text that already starts with a minus is left alone.
    if (text.empty() || text.front() != '-') text.insert(text.begin(), '+');
    return text;
}

std::string percent(double value, int precision) {
    return fixed(value, precision) + "%";
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

std::string repeated(std::string_view text, std::size_t n) {
    std::string out;
    out.reserve(text.size() * n);
    for (std::size_t i = 0; i < n; ++i) out.append(text);
    return out;
}

std::string firstCharacters(std::string_view text, std::size_t count) {
    return std::string(Unicode::prefix(text, count));
}

}  // namespace murvel::reporttext
