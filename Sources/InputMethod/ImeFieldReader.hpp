#pragma once

// Reads the focused field from what the input method knows (client, purpose,
// surrounding text, cursor location), and from an accessibility reader, when
// there is one, for what IBus cannot tell: role, label, window title,
// document, style, and caret extents in clients whose cursor location is
// unusable (GTK 4).

#include "ContextCapture/FieldReader.hpp"
#include "InputMethod/ImeSession.hpp"

#include <memory>

namespace murvel::InputMethod {

class ImeFieldReader final : public FieldReader {
public:
    ImeFieldReader(ImeSession& session, std::shared_ptr<FieldReader> accessibility = nullptr)
        : session_(session), accessibility_(std::move(accessibility)) {}

    std::optional<FrontmostApplication> frontmostApplication() override;
    bool hasFocusedElement() override;
    std::optional<std::string> role() override;
    std::optional<std::string> subrole() override;
    ContentPurpose contentPurpose() override;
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
    ImeSession& session_;
    std::shared_ptr<FieldReader> accessibility_;
};

// Scalar offset → UTF-16 offset in UTF-8 text (clamped to the end).
std::int64_t utf16Offset(std::string_view utf8, std::uint32_t scalars);
// The UTF-8 between two scalar offsets, in either order.
std::string scalarSlice(std::string_view utf8, std::uint32_t a, std::uint32_t b);

}  // namespace murvel::InputMethod
