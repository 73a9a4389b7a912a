/*
 * Names the capture sources for JSON and decides, from the caret rectangle and its source tag,
 * whether a ghost can be drawn in the line. A precise rectangle is enough by itself; otherwise the
 * text before the caret decides.
 */
#include "MurvelCore/TextContext.hpp"

#include "MurvelCore/WordTokenizer.hpp"

#include <nlohmann/json.hpp>

namespace murvel {

std::string_view rawValue(ContextSource source) {
    switch (source) {
        case ContextSource::accessibility:
            return "accessibility";
        case ContextSource::keystrokeBuffer:
            return "keystrokeBuffer";
    }
    // The switch covers both enumerators, so only a value outside the enum gets here.
    return "accessibility";
}

std::optional<ContextSource> contextSourceFromRawValue(std::string_view raw) {
    if (raw == "accessibility") return ContextSource::accessibility;
    if (raw == "keystrokeBuffer") return ContextSource::keystrokeBuffer;
    return std::nullopt;
}

void to_json(nlohmann::json& json, ContextSource source) {
    json = std::string(rawValue(source));
}

void from_json(const nlohmann::json& json, ContextSource& source) {
    const auto parsed = contextSourceFromRawValue(json.get<std::string>());
    if (!parsed) throw nlohmann::json::other_error::create(501, "unknown context source", &json);
    source = *parsed;
}

std::string_view TextContext::currentWordPrefix() const {
    return WordTokenizer::trailingWord(textBeforeCursor);
}

// A rectangle without a source tag counts as imprecise, just like one tagged as the frame.
bool TextContext::hasPreciseCaretBounds() const {
    return caretBounds.has_value() && caretSource.has_value() && *caretSource != frameCaretSource;
}

bool TextContext::canDrawInlineGhost() const {
    if (!caretBounds) return false;
    if (hasPreciseCaretBounds()) return true;
    return textBeforeCursor.empty();
}

}  // namespace murvel
