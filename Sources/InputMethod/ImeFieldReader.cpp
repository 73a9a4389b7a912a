#include "InputMethod/ImeFieldReader.hpp"

#include "MurvelCore/FieldClassification.hpp"

#include <algorithm>

namespace murvel::InputMethod {

namespace {

// Byte length of the UTF-8 sequence starting with `lead`; 1 for a stray byte.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xe) return 3;
    if ((lead >> 3) == 0x1e) return 4;
    return 1;
}

std::size_t byteOffset(std::string_view s, std::uint32_t scalars) {
    std::size_t i = 0;
    for (std::uint32_t n = 0; n < scalars && i < s.size(); ++n) {
        i = std::min(s.size(), i + sequenceLength(static_cast<unsigned char>(s[i])));
    }
    return i;
}

}  // namespace

std::int64_t utf16Offset(std::string_view s, std::uint32_t scalars) {
    std::int64_t units = 0;
    std::size_t i = 0;
    for (std::uint32_t n = 0; n < scalars && i < s.size(); ++n) {
        std::size_t len = sequenceLength(static_cast<unsigned char>(s[i]));
        units += len == 4 ? 2 : 1;
        i = std::min(s.size(), i + len);
    }
    return units;
}

std::string scalarSlice(std::string_view s, std::uint32_t a, std::uint32_t b) {
    if (a > b) std::swap(a, b);
    std::size_t from = byteOffset(s, a), to = byteOffset(s, b);
    return std::string(s.substr(from, to - from));
}

std::optional<FrontmostApplication> ImeFieldReader::frontmostApplication() {
    if (accessibility_) {
        if (auto app = accessibility_->frontmostApplication(); app && app->bundleID) return app;
    }
    std::string program = clientProgramName(session_.field().clientName);
    if (program.empty()) return std::nullopt;
    return FrontmostApplication{program, program};
}

bool ImeFieldReader::hasFocusedElement() {
    return session_.field().hasField();
}

std::optional<std::string> ImeFieldReader::role() {
    if (!session_.field().hasField()) return std::nullopt;
    if (accessibility_) {
        if (auto r = accessibility_->role()) return r;
    }
    // IBus attaches only to text inputs.
    return std::string(FieldClassification::textEntryRoles[0]);
}

std::optional<std::string> ImeFieldReader::subrole() {
    if (!session_.field().hasField()) return std::nullopt;
    if (session_.field().isSecure()) return std::string(FieldClassification::secureSubrole);
    return accessibility_ ? accessibility_->subrole() : std::nullopt;
}

ContentPurpose ImeFieldReader::contentPurpose() {
    switch (session_.field().purpose) {
        case 0:
            return ContentPurpose::freeForm;
        case purposePassword:
            return ContentPurpose::password;
        case purposePin:
            return ContentPurpose::pin;
        default:
            return ContentPurpose::other;
    }
}

std::optional<std::string> ImeFieldReader::fieldLabel() {
    return accessibility_ ? accessibility_->fieldLabel() : std::nullopt;
}

std::optional<std::string> ImeFieldReader::windowTitle() {
    return accessibility_ ? accessibility_->windowTitle() : std::nullopt;
}

std::optional<std::string> ImeFieldReader::documentURL() {
    return accessibility_ ? accessibility_->documentURL() : std::nullopt;
}

std::optional<std::string> ImeFieldReader::value() {
    const FieldState& f = session_.field();
    if (!f.hasField()) return std::nullopt;
    if (f.haveSurroundingText) return f.surroundingText;
    return accessibility_ ? accessibility_->value() : std::nullopt;
}

std::optional<std::int64_t> ImeFieldReader::caretIndex() {
    const FieldState& f = session_.field();
    if (!f.hasField()) return std::nullopt;
    if (f.haveSurroundingText) return utf16Offset(f.surroundingText, f.cursor);
    return accessibility_ ? accessibility_->caretIndex() : std::nullopt;
}

std::optional<std::string> ImeFieldReader::selectedText() {
    const FieldState& f = session_.field();
    if (!f.hasField()) return std::nullopt;
    if (f.haveSurroundingText) return scalarSlice(f.surroundingText, f.anchor, f.cursor);
    return accessibility_ ? accessibility_->selectedText() : std::nullopt;
}

std::optional<CaretRect> ImeFieldReader::caretRect(std::int64_t caret) {
    if (!session_.field().hasField()) return std::nullopt;
    std::optional<CaretRect> fromAccessibility = accessibility_ ? accessibility_->caretRect(caret) : std::nullopt;
    if (fromAccessibility) {
        if (!saneCaretRect(fromAccessibility->rect, session_.screen)) fromAccessibility.reset();
    }
    if (fromAccessibility && fromAccessibility->source != CaretSource::frame) return fromAccessibility;
    if (auto cursor = session_.cursorCaret()) return CaretRect{*cursor, std::string(CaretSource::ibusCursor)};
    return fromAccessibility;
}

std::optional<Rect> ImeFieldReader::frame() {
    return accessibility_ ? accessibility_->frame() : std::nullopt;
}

TextStyle ImeFieldReader::textStyle(std::int64_t caret) {
    return accessibility_ ? accessibility_->textStyle(caret) : TextStyle{};
}

}  // namespace murvel::InputMethod
