/*
 * Implements FieldReader over plain members, so a test can describe a field by assigning to them
 * and can imitate typing and deleting. Text is stored as UTF-8 while the caret counts UTF-16
 * units, so the editing helpers convert between the two and keep both in step. An empty optional
 * means that the application does not expose that detail. The caret rectangle is chosen from the
 * exact one, the frame or nothing, depending on what the test left available.
 */
#pragma once

// A focused text field held in memory: what a reader would see in another
// application. The caret rectangle moves 7 points per UTF-16 unit so that
// every caret position has its own rectangle.

#include "ContextCapture/FieldReader.hpp"
#include "MurvelBase/Unicode.hpp"

#include <string>

namespace murvel::testing {

class FakeFieldReader final : public FieldReader {
public:
    std::optional<FrontmostApplication> app = FrontmostApplication{"org.example.Editor", "Editor"};
    bool focused = true;
    std::optional<std::string> roleValue = "AXTextArea";
    std::optional<std::string> subroleValue;
    ContentPurpose purpose = ContentPurpose::freeForm;
    std::optional<std::string> label = "Message";
    std::optional<std::string> title = "Draft";
    std::optional<std::string> document;
    // Both editing helpers dereference this, so it must hold a value before they are called.
    std::optional<std::string> text = std::string();
    std::optional<std::int64_t> caret = 0;  // UTF-16 units
    std::optional<std::string> selection;
    bool exposesCaretRect = true;
    std::optional<Rect> fixedRect;  // a caret rectangle that does not follow the caret
    std::string caretTag = "glyph⁻¹.maxX";
    std::optional<Rect> frameValue = Rect{100, 200, 400, 30};
    TextStyle style{"DejaVu Sans", 13, RGBAColor{0, 0, 0, 1}};
    int captures = 0;  // reads of the value

    // Index 0 starts at x = 110 and index 9 at 110 + 63 = 173.
    static Rect rectAt(std::int64_t index) { return Rect{110 + 7.0 * static_cast<double>(index), 205, 1, 16}; }

    // Types into the field as the application would after a key passed.
    void insertAtCaret(std::string_view typed) {
        std::string& value = *text;
        // For "😀ab" a caret of 2 is byte 4, because the emoji takes two UTF-16 units but four
        // bytes.
        const std::size_t at = Unicode::byteOffsetForUTF16Offset(value, static_cast<std::size_t>(caret.value_or(0)));
        value.insert(at, typed);
        caret = caret.value_or(0) + static_cast<std::int64_t>(Unicode::utf16Length(typed));
    }
    void deleteBeforeCaret() {
        std::string& value = *text;
        const std::size_t at = Unicode::byteOffsetForUTF16Offset(value, static_cast<std::size_t>(caret.value_or(0)));
        if (at == 0) return;
        std::string_view before(value.data(), at);
        // Deletes one whole character, not one unit. For "a😀" with the caret at 3 there are 2
        // characters in 5 bytes; the last starts at byte 1, so 4 bytes go and the caret moves back
        // 2, to 1.
        const std::size_t count = Unicode::characterCount(before);
        const std::size_t start = Unicode::offsetAfterCharacters(before, count - 1);
        // `before` looks into the string itself, so its length is measured before the erase
        // changes those bytes.
        caret = caret.value_or(0) - static_cast<std::int64_t>(Unicode::utf16Length(before.substr(start)));
        value.erase(start, at - start);
    }
    void setText(std::string value) {
        // The length is taken first, because the next line moves the value away.
        caret = static_cast<std::int64_t>(Unicode::utf16Length(value));
        text = std::move(value);
    }

    std::optional<FrontmostApplication> frontmostApplication() override { return app; }
    bool hasFocusedElement() override { return focused; }
    std::optional<std::string> role() override { return roleValue; }
    std::optional<std::string> subrole() override { return subroleValue; }
    ContentPurpose contentPurpose() override { return purpose; }
    std::optional<std::string> fieldLabel() override { return label; }
    std::optional<std::string> windowTitle() override { return title; }
    std::optional<std::string> documentURL() override { return document; }
    std::optional<std::string> value() override {
        ++captures;
        return text;
    }
    std::optional<std::int64_t> caretIndex() override { return caret; }
    std::optional<std::string> selectedText() override { return selection; }
    std::optional<CaretRect> caretRect(std::int64_t index) override {
        // A fixed rectangle wins over the moving one. With exact rectangles off, the frame gives
        // an estimate tagged "frame", which callers can tell from a precise caret.
        if (exposesCaretRect) return CaretRect{fixedRect.value_or(rectAt(index)), caretTag};
        if (frameValue) return CaretRect{FieldReading::anchorFromFrame(*frameValue), "frame"};
        return std::nullopt;
    }
    // What an input method's cursor location gives a field that sends no text.
    std::optional<Rect> cursorLocation;
    std::optional<CaretRect> caretRectWithoutIndex() override {
        if (cursorLocation) return CaretRect{*cursorLocation, "ibus.cursor-location"};
        return std::nullopt;
    }
    std::optional<std::string> treeTextBefore;
    std::optional<std::string> textBeforeCaretWithoutIndex() override { return treeTextBefore; }
    std::optional<Rect> frame() override { return frameValue; }
    TextStyle textStyle(std::int64_t) override { return style; }
};

}  // namespace murvel::testing
