#include "ContextCapture/ContextCapture.hpp"

#include "MurvelCore/FieldClassification.hpp"
#include "MurvelBase/Unicode.hpp"

#include <algorithm>

namespace murvel {

// The application, field and auxiliary context both capture paths report alike.
void ContextCapture::withFieldAndAuxiliary(TextContext& context, const std::optional<std::string>& bundleID,
                                           const std::optional<std::string>& role, Auxiliary aux) {
    context.appBundleID = bundleID;
    context.appName = std::move(aux.appName);
    context.fieldRole = role;
    context.fieldLabel = std::move(aux.fieldLabel);
    context.windowTitle = std::move(aux.windowTitle);
    context.documentURL = std::move(aux.documentURL);
    context.clipboardText = std::move(aux.clipboardText);
    context.screenText = std::move(aux.screenText);
}

ContextCapture::ContextCapture(std::shared_ptr<FieldReader> reader, AppPolicyStore policyStore,
                               ClipboardContext& clipboard)
    : reader_(std::move(reader)), policyStore_(std::move(policyStore)), clipboard_(&clipboard) {}

void ContextCapture::setIncludeClipboard(bool include) {
    if (includeClipboard_ && !include) clipboard_->clearCache();
    includeClipboard_ = include;
}

void ContextCapture::setWindows(std::int64_t before, std::int64_t after) {
    windowBefore_ = std::max<std::int64_t>(before, 0);
    windowAfter_ = std::max<std::int64_t>(after, 0);
}

bool ContextCapture::fieldIsSecure() {
    if (!reader_ || !reader_->hasFocusedElement()) return false;
    const ContentPurpose purpose = reader_->contentPurpose();
    return purpose == ContentPurpose::password || purpose == ContentPurpose::pin ||
           FieldClassification::isSecure(reader_->subrole());
}

void ContextCapture::noteTyped(std::string_view text) {
    // Typed secrets never enter the buffer, whichever path reads it later.
    if (fieldIsSecure()) {
        buffer_.reset();
        return;
    }
    buffer_.append(text);
}

void ContextCapture::noteDeletedBackward() {
    buffer_.deleteBackward();
}

void ContextCapture::resetBuffer() {
    buffer_.reset();
}

std::optional<Rect> ContextCapture::caretBounds() {
    if (!reader_ || !reader_->hasFocusedElement() || fieldIsSecure()) return std::nullopt;
    const auto caret = reader_->caretIndex();
    const auto found = caret ? reader_->caretRect(*caret) : reader_->caretRectWithoutIndex();
    if (!found || found->source == TextContext::frameCaretSource) return std::nullopt;
    return found->rect;
}

std::optional<std::int64_t> ContextCapture::caretIndex() {
    if (!reader_ || !reader_->hasFocusedElement() || fieldIsSecure()) return std::nullopt;
    return reader_->caretIndex();
}

ContextCapture::Auxiliary ContextCapture::auxiliary(const std::optional<FrontmostApplication>& app) {
    Auxiliary aux;
    if (includeAppContext_) {
        if (app) aux.appName = app->name;
        aux.fieldLabel = reader_->fieldLabel();
        aux.windowTitle = reader_->windowTitle();
        aux.documentURL = reader_->documentURL();
    }
    if (includeClipboard_) aux.clipboardText = clipboard_->snapshot();
    if (screenTextSource_) aux.screenText = screenTextSource_();
    return aux;
}

std::optional<TextContext> ContextCapture::capture() {
    if (!reader_) return std::nullopt;
    const auto app = reader_->frontmostApplication();
    const std::optional<std::string> bundleID = app ? app->bundleID : std::nullopt;
    const AppPolicy policy = policyStore_.policy(bundleID);
    if (!policy.enabled) return std::nullopt;
    if (!reader_->hasFocusedElement()) return std::nullopt;

    const auto role = reader_->role();
    if (fieldIsSecure()) {
        buffer_.reset();
        return std::nullopt;
    }
    Auxiliary aux = auxiliary(app);

    if (policy.capture == AppPolicy::CaptureStrategy::keystrokeBuffer) {
        return bufferContext(bundleID, role, std::move(aux), reader_->caretIndex());
    }
    const auto value = reader_->value();
    const auto caretIndex = reader_->caretIndex();
    if (!value || !caretIndex) return bufferContext(bundleID, role, std::move(aux), caretIndex);

    // Windows count UTF-16 units as the field does; the byte offsets never
    // split a scalar, so a window edge inside a surrogate pair still gives
    // valid text.
    const auto units = static_cast<std::int64_t>(Unicode::utf16Length(*value));
    const std::int64_t caret = std::clamp<std::int64_t>(*caretIndex, 0, units);
    const std::int64_t start = std::max<std::int64_t>(caret - windowBefore_, 0);
    const std::int64_t end = std::min<std::int64_t>(caret + windowAfter_, units);
    const std::string_view text(*value);
    const std::size_t startByte = Unicode::byteOffsetForUTF16Offset(text, static_cast<std::size_t>(start));
    const std::size_t caretByte = Unicode::byteOffsetForUTF16Offset(text, static_cast<std::size_t>(caret));
    const std::size_t endByte = Unicode::byteOffsetForUTF16Offset(text, static_cast<std::size_t>(end));

    TextContext context;
    context.textBeforeCursor = std::string(text.substr(startByte, caretByte - startByte));
    context.textAfterCursor = std::string(text.substr(caretByte, endByte - caretByte));
    context.selectedText = reader_->selectedText().value_or("");
    withFieldAndAuxiliary(context, bundleID, role, std::move(aux));
    if (auto found = reader_->caretRect(caret)) {
        context.caretBounds = found->rect;
        context.caretSource = std::move(found->source);
    }
    context.style = reader_->textStyle(caret);
    context.source = ContextSource::accessibility;
    return context;
}

std::optional<TextContext> ContextCapture::bufferContext(const std::optional<std::string>& bundleID,
                                                         const std::optional<std::string>& role, Auxiliary aux,
                                                         std::optional<std::int64_t> caret) {
    if (!FieldClassification::isTextEntryRole(role)) return std::nullopt;
    std::optional<CaretRect> found = caret ? reader_->caretRect(*caret) : reader_->caretRectWithoutIndex();
    if (!found) {
        found = CaretRect{{}, std::string(TextContext::frameCaretSource)};
        if (const auto frame = reader_->frame()) {
            found->rect = FieldReading::anchorFromFrame(*frame);
        } else {
            found.reset();
        }
    }
    TextContext context;
    context.textBeforeCursor = buffer_.text();
    // The field's own text before the caret, where it shows every key typed
    // since the focus (a read from before the last of them would not).
    if (!caret) {
        if (auto read = reader_->textBeforeCaretWithoutIndex(); read && read->ends_with(context.textBeforeCursor)) {
            const std::string_view text(*read);
            const auto units = static_cast<std::int64_t>(Unicode::utf16Length(text));
            const std::int64_t start = std::max<std::int64_t>(units - windowBefore_, 0);
            context.textBeforeCursor =
                std::string(text.substr(Unicode::byteOffsetForUTF16Offset(text, static_cast<std::size_t>(start))));
        }
    }
    withFieldAndAuxiliary(context, bundleID, role, std::move(aux));
    if (found) {
        context.caretBounds = found->rect;
        context.caretSource = std::move(found->source);
    } else {
        // The tag says "frame" even when the field has no frame to estimate from.
        context.caretSource = std::string(TextContext::frameCaretSource);
    }
    context.source = ContextSource::keystrokeBuffer;
    return context;
}

}  // namespace murvel
