#pragma once

// What the live pipeline knew and how long it took for one prediction, for
// the debug panel.

#include "MurvelCore/Geometry.hpp"
#include "MurvelCore/TextContext.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace murvel {

struct DebugInfo {
    std::optional<std::string> bundleID;
    std::optional<std::string> appName;
    std::optional<std::string> fieldLabel;
    std::optional<std::string> windowTitle;
    std::optional<std::string> documentURL;
    std::int64_t clipboardChars = 0;
    std::int64_t screenChars = 0;
    // Characters of the application's instructions in the prompt the model
    // predictor rendered; nothing when it rendered none.
    std::optional<std::int64_t> appInstructionChars;
    std::optional<ContextSource> contextSource;  // nothing when no context was captured
    std::string prefix;                          // the word being typed
    std::optional<std::string> suggestionSource;
    std::optional<std::string> caretSource;
    std::optional<Rect> caretRect;
    double captureMillis = 0;
    double predictMillis = 0;
    double endToEndMillis = 0;  // from the keystroke, debounce included
    bool shown = false;

    friend bool operator==(const DebugInfo&, const DebugInfo&) = default;
};

}  // namespace murvel
