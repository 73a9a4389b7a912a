#pragma once

// Reads the focused field through the accessibility tree: role (the password
// role included), label, window title, document, value, caret, caret
// rectangle and the text style at the caret. Positions it takes and gives
// count UTF-16 units of the value, as the capture does; AT-SPI counts scalars.

#include "ContextCapture/FieldReader.hpp"
#include "InputMethod/AccessibleTree.hpp"

#include <memory>

namespace murvel::InputMethod {

class AccessibleFieldReader final : public FieldReader {
public:
    explicit AccessibleFieldReader(std::shared_ptr<AccessibleDesktop> desktop) : desktop_(std::move(desktop)) {}

    std::optional<FrontmostApplication> frontmostApplication() override;
    bool hasFocusedElement() override;
    std::optional<std::string> role() override;
    std::optional<std::string> subrole() override;
    ContentPurpose contentPurpose() override { return ContentPurpose::freeForm; }
    std::optional<std::string> fieldLabel() override;
    std::optional<std::string> windowTitle() override;
    std::optional<std::string> documentURL() override;
    std::optional<std::string> value() override;
    std::optional<std::int64_t> caretIndex() override;
    std::optional<std::string> selectedText() override;
    std::optional<CaretRect> caretRect(std::int64_t caret) override;
    std::optional<Rect> frame() override;
    TextStyle textStyle(std::int64_t caret) override;

private:
    std::shared_ptr<Accessible> focused() { return desktop_ ? desktop_->focused() : nullptr; }

    std::shared_ptr<AccessibleDesktop> desktop_;
};

// The capture's role name for an AT-SPI role: text entries map to
// "AXTextField" / "AXTextArea" (multi-line) / "AXComboBox"; anything else
// keeps its AT-SPI name, which no rule takes for a text entry. An editable
// document, section or paragraph-like block (a mail body, a page's
// contenteditable) is a text area.
std::string captureRole(std::string_view atspiRole, bool multiLine, bool editable = false);

// "r,g,b" as AT-SPI gives "fg-color", each of 0…`maximum`: GTK writes
// 16-bit channels, Qt 8-bit ones. Nothing when malformed or out of range.
std::optional<RGBAColor> parseAtspiColor(std::string_view text, int maximum = 65535);

// The channel maximum of "fg-color" for a toolkit's name.
int atspiColorMaximum(std::string_view toolkitName);

// A name GTK 4 invents for an unnamed widget (its class name, "GtkEntry").
bool isToolkitPlaceholderName(std::string_view name);

}  // namespace murvel::InputMethod
