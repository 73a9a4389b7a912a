#pragma once

// The coordinator's view of the context capture, so that a test double can
// stand in for it. Main thread only.

#include "MurvelCore/Geometry.hpp"
#include "MurvelCore/TextContext.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace murvel {

class ContextCapturing {
public:
    virtual ~ContextCapturing() = default;
    // The full context at the caret now; nothing when nothing may or can be
    // captured (disabled application, no focused element, secure field).
    virtual std::optional<TextContext> capture() = 0;
    // Only the precise caret rectangle, without reading the text.
    virtual std::optional<Rect> caretBounds() = 0;
    // The caret's offset in the field's text (UTF-16 units), without reading
    // the text; nothing when unknown.
    virtual std::optional<std::int64_t> caretIndex() { return std::nullopt; }
    virtual void noteTyped(std::string_view text) = 0;
    virtual void noteDeletedBackward() = 0;
    virtual void resetBuffer() = 0;
};

}  // namespace murvel
