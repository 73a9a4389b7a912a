/*
 * Decides whether decoded text has reached a stop, and cuts it there. shouldStop() and trim()
 * follow the same rules: "\n" or "\r" in the list makes any kind of line break a stop, found by a
 * byte scan, while other strings go through the character-wise search. Both need the same stop
 * strings and allowLeadingNewline, or trim() may cut at a place shouldStop() passed over.
 */
#include "MurvelCore/GenerationStop.hpp"

#include <algorithm>

#include "MurvelCore/CompletionPromptText.hpp"

namespace murvel::GenerationStop {
namespace {

bool stopsOnLineBreaks(const std::vector<std::string>& stopStrings) {
    return std::any_of(stopStrings.begin(), stopStrings.end(),
                       [](const std::string& s) { return s == "\n" || s == "\r"; });
}

// Empty strings are ignored as stops, and the two line breaks are left to the scan.
bool isPlainStop(const std::string& s) {
    return !s.empty() && s != "\n" && s != "\r";
}

// Byte length of the line-break scalar at `offset`, or 0. Line-break scalars
// always begin a character, so a byte scan finds exactly the line-break
// characters.
std::size_t lineBreakAt(std::string_view text, std::size_t offset) {
    auto b = static_cast<unsigned char>(text[offset]);
    // The single bytes are LF, VT, FF and CR; below come U+0085 in two bytes and U+2028 and U+2029
    // in three. A sequence still incomplete at the end of the text counts as no break.
    if (b >= 0x0A && b <= 0x0D) return 1;
    if (b == 0xC2 && offset + 1 < text.size() && static_cast<unsigned char>(text[offset + 1]) == 0x85) return 2;
    if (b == 0xE2 && offset + 2 < text.size() && static_cast<unsigned char>(text[offset + 1]) == 0x80) {
        auto c = static_cast<unsigned char>(text[offset + 2]);
        if (c == 0xA8 || c == 0xA9) return 3;
    }
    return 0;
}

// Where the body starts: after the leading line breaks when they are allowed.
std::size_t bodyStart(std::string_view text, bool allowLeadingNewline) {
    std::size_t i = 0;
    if (!allowLeadingNewline) return 0;
    // In "\n\nHi\nyou" the body starts at byte 2, so the first break that counts is at byte 4 and
    // trim() keeps "\n\nHi". Text of nothing but breaks has an empty body and doesn't stop.
    while (i < text.size()) {
        std::size_t n = lineBreakAt(text, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}

std::size_t firstLineBreak(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i)
        if (lineBreakAt(text, i) != 0) return i;
    return std::string_view::npos;
}

}  // namespace

bool shouldStop(std::string_view decoded, const std::vector<std::string>& stopStrings, bool allowLeadingNewline) {
    if (stopStrings.empty() || decoded.empty()) return false;
    if (stopsOnLineBreaks(stopStrings) &&
        firstLineBreak(decoded, bodyStart(decoded, allowLeadingNewline)) != std::string_view::npos)
        return true;
    for (const std::string& stop : stopStrings)
        if (isPlainStop(stop) && PromptText::containsCharacters(decoded, stop)) return true;
    return false;
}

std::string trim(std::string_view text, const std::vector<std::string>& stopStrings, bool allowLeadingNewline) {
    if (stopStrings.empty() || text.empty()) return std::string(text);
    std::size_t cut = std::string_view::npos;
    if (stopsOnLineBreaks(stopStrings)) cut = firstLineBreak(text, bodyStart(text, allowLeadingNewline));
    for (const std::string& stop : stopStrings) {
        if (!isPlainStop(stop)) continue;
        std::size_t at = PromptText::findCharacters(text, stop);
        // The earliest stop wins whatever the list's order: in "Hi<e>\n" the break is at 5 and
        // "<e>" at 2, so "Hi" remains.
        if (at != std::string_view::npos && (cut == std::string_view::npos || at < cut)) cut = at;
    }
    return std::string(cut == std::string_view::npos ? text : text.substr(0, cut));
}

}  // namespace murvel::GenerationStop
