#pragma once

// Builds the context a prediction starts from: the text around the caret of
// the focused field, its selection, caret rectangle and style, and the
// auxiliary context (application, label, window, document, clipboard,
// screen text). It reads the field through a FieldReader and falls back to
// the keystroke buffer where the application's policy says so or the field
// gives no text or caret. Main thread only.

#include "ContextCapture/ClipboardContext.hpp"
#include "ContextCapture/ContextCapturing.hpp"
#include "ContextCapture/FieldReader.hpp"
#include "ContextCapture/KeystrokeBuffer.hpp"
#include "MurvelCore/AppPolicyStore.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murvel {

class ContextCapture final : public ContextCapturing {
public:
    static constexpr std::int64_t defaultWindowBefore = 2048;  // UTF-16 units
    static constexpr std::int64_t defaultWindowAfter = 512;

    // The clipboard context must outlive the capture (the shared one does).
    ContextCapture(std::shared_ptr<FieldReader> reader, AppPolicyStore policyStore,
                   ClipboardContext& clipboard = ClipboardContext::shared());

    std::optional<TextContext> capture() override;
    std::optional<Rect> caretBounds() override;
    std::optional<std::int64_t> caretIndex() override;
    // In a secure field nothing is added and the buffer is emptied.
    void noteTyped(std::string_view text) override;
    void noteDeletedBackward() override;
    void resetBuffer() override;

    const AppPolicyStore& policyStore() const { return policyStore_; }
    void setPolicyStore(AppPolicyStore store) { policyStore_ = std::move(store); }

    bool includeAppContext() const { return includeAppContext_; }
    void setIncludeAppContext(bool include) { includeAppContext_ = include; }
    bool includeClipboard() const { return includeClipboard_; }
    // Switching it off forgets the cached clipboard snippet.
    void setIncludeClipboard(bool include);

    void setScreenTextSource(std::function<std::optional<std::string>()> source) {
        screenTextSource_ = std::move(source);
    }

    // Negative windows count as 0.
    void setWindows(std::int64_t before, std::int64_t after);

    const KeystrokeBuffer& buffer() const { return buffer_; }

private:
    struct Auxiliary {
        std::optional<std::string> appName;
        std::optional<std::string> fieldLabel;
        std::optional<std::string> windowTitle;
        std::optional<std::string> documentURL;
        std::optional<std::string> clipboardText;
        std::optional<std::string> screenText;
    };

    bool fieldIsSecure();
    static void withFieldAndAuxiliary(TextContext& context, const std::optional<std::string>& bundleID,
                                      const std::optional<std::string>& role, Auxiliary aux);
    Auxiliary auxiliary(const std::optional<FrontmostApplication>& app);
    std::optional<TextContext> bufferContext(const std::optional<std::string>& bundleID,
                                             const std::optional<std::string>& role, Auxiliary aux,
                                             std::optional<std::int64_t> caret);

    std::shared_ptr<FieldReader> reader_;
    AppPolicyStore policyStore_;
    ClipboardContext* clipboard_;
    KeystrokeBuffer buffer_;
    std::int64_t windowBefore_ = defaultWindowBefore;
    std::int64_t windowAfter_ = defaultWindowAfter;
    bool includeAppContext_ = true;
    bool includeClipboard_ = false;
    std::function<std::optional<std::string>()> screenTextSource_;
};

}  // namespace murvel
