#pragma once

// Reads the focused text field of the frontmost application: the reading
// functions the capture needs, one abstract class so that the platform's
// reader (AT-SPI and the input-method context) and test doubles plug in.
// Every function answers nothing on any failure; none reports an error.
// All calls happen on the main thread and refer to the field focused at the
// moment of the call.

#include "MurvelCore/Geometry.hpp"
#include "MurvelCore/TextStyle.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace murvel {

struct FrontmostApplication {
    std::optional<std::string> bundleID;  // a stable identifier of the application
    std::optional<std::string> name;      // its display name
};

// A caret rectangle and the tag of the method that found it; the tag
// "frame" (TextContext::frameCaretSource) marks an estimate from the
// field's frame.
struct CaretRect {
    Rect rect;
    std::string source;
    friend bool operator==(const CaretRect&, const CaretRect&) = default;
};

// What the input method says the field is for; only the secret kinds
// matter to the capture.
enum class ContentPurpose { freeForm, password, pin, other };

class FieldReader {
public:
    virtual ~FieldReader() = default;

    virtual std::optional<FrontmostApplication> frontmostApplication() = 0;
    // Whether a focused element exists at all (the input method's "fake"
    // context is no element).
    virtual bool hasFocusedElement() = 0;

    // Roles and subroles use the names FieldClassification knows
    // ("AXTextField", "AXTextArea", … and "AXSecureTextField" for a password
    // field), mapped from the platform's roles by the reader.
    virtual std::optional<std::string> role() = 0;
    virtual std::optional<std::string> subrole() = 0;
    virtual ContentPurpose contentPurpose() = 0;

    virtual std::optional<std::string> fieldLabel() = 0;   // trimmed, never blank
    virtual std::optional<std::string> windowTitle() = 0;  // trimmed, never blank
    virtual std::optional<std::string> documentURL() = 0;

    // The whole value as UTF-8; positions elsewhere count UTF-16 code units
    // of this value.
    virtual std::optional<std::string> value() = 0;
    // The end of the selection (the caret) in UTF-16 units.
    virtual std::optional<std::int64_t> caretIndex() = 0;
    virtual std::optional<std::string> selectedText() = 0;
    // The caret rectangle at a UTF-16 index, in global screen points (origin
    // top-left of the primary screen, y downwards), with its source tag. The
    // reader may fall back to the "frame" estimate itself.
    virtual std::optional<CaretRect> caretRect(std::int64_t caret) = 0;
    // The caret rectangle of a field that gives no text to count an index in
    // (an input method's cursor location: browsers send one, but no text);
    // never the "frame" estimate.
    virtual std::optional<CaretRect> caretRectWithoutIndex() { return std::nullopt; }
    // The text before the caret of such a field, read some other way (the
    // accessibility tree) since the caret last moved; nothing while unknown.
    virtual std::optional<std::string> textBeforeCaretWithoutIndex() { return std::nullopt; }
    virtual std::optional<Rect> frame() = 0;
    // All fields absent when nothing is known.
    virtual TextStyle textStyle(std::int64_t caret) = 0;
};

namespace FieldReading {

// The caret estimate from a field's frame: 4 points right of and 3 below its
// top-left corner, 1 wide and 16 high.
inline Rect anchorFromFrame(const Rect& frame) {
    return Rect{frame.x + 4, frame.y + 3, 1, 16};
}

}  // namespace FieldReading

}  // namespace murvel
