#pragma once

// Everything captured around the caret of the focused field.

#include "MurvelCore/Geometry.hpp"
#include "MurvelCore/TextStyle.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace murvel {

enum class ContextSource {
    accessibility,    // read from the focused element
    keystrokeBuffer,  // rebuilt from the keys the user typed
};

std::string_view rawValue(ContextSource source);
std::optional<ContextSource> contextSourceFromRawValue(std::string_view raw);
void to_json(nlohmann::json& json, ContextSource source);
void from_json(const nlohmann::json& json, ContextSource& source);

// Builders pass every field in order: empty strings for the three texts,
// nothing for the optionals, an empty style and `accessibility` when they
// have nothing better.
struct TextContext {
    std::string textBeforeCursor;
    std::string textAfterCursor;
    std::string selectedText;
    std::optional<std::string> appBundleID;
    std::optional<std::string> appName;
    std::optional<std::string> fieldRole;
    std::optional<std::string> fieldLabel;
    std::optional<std::string> windowTitle;
    std::optional<std::string> documentURL;
    std::optional<std::string> clipboardText;
    std::optional<std::string> screenText;
    std::optional<Rect> caretBounds;  // screen coordinates as captured
    std::optional<std::string> caretSource;
    TextStyle style;
    ContextSource source = ContextSource::accessibility;

    // The caret-source tag for a rectangle that is only the element's frame.
    static constexpr std::string_view frameCaretSource = "frame";

    bool hasSelection() const { return !selectedText.empty(); }
    // The word being typed; a view into textBeforeCursor.
    std::string_view currentWordPrefix() const;
    bool hasPreciseCaretBounds() const;
    // A frame-sourced (or unknown-source) rectangle still places the ghost
    // correctly in an empty field, where the caret sits at the frame's start.
    bool canDrawInlineGhost() const;

    friend bool operator==(const TextContext&, const TextContext&) = default;
};

}  // namespace murvel
