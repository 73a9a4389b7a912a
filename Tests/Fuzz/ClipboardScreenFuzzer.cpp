// The clipboard and the text recognised on screen, as they reach the prompt:
// the clipboard's offered types and text through the clipboard context, the
// screen text through the capture, both through prompt assembly.

#include "ContextCapture/ClipboardContext.hpp"
#include "ContextCapture/ContextCapture.hpp"
#include "Fuzz/FuzzSupport.hpp"
#include "MurvelCore/CompletionPrompt.hpp"
#include "MurvelCore/ModelCatalog.hpp"
#include "MurvelCore/PromptAssembly.hpp"
#include "MurvelCore/TokenCounting.hpp"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

using namespace murvel;

class FuzzedPasteboard final : public PasteboardReading {
public:
    FuzzedPasteboard(std::vector<std::string> types, std::optional<std::string> text, ClipboardAccessState access)
        : types_(std::move(types)), text_(std::move(text)), access_(access) {}
    std::int64_t changeCount() override { return 1; }
    ClipboardAccessState accessState() override { return access_; }
    std::vector<std::string> typeIdentifiers() override { return types_; }
    std::optional<std::string> plainText() override { return text_; }

private:
    std::vector<std::string> types_;
    std::optional<std::string> text_;
    ClipboardAccessState access_;
};

// A plain text field with a short value and the caret at its end.
class PlainField final : public FieldReader {
public:
    explicit PlainField(std::string value) : value_(std::move(value)) {}
    std::optional<FrontmostApplication> frontmostApplication() override {
        return FrontmostApplication{"org.example.editor", "Editor"};
    }
    bool hasFocusedElement() override { return true; }
    std::optional<std::string> role() override { return "AXTextArea"; }
    std::optional<std::string> subrole() override { return std::nullopt; }
    ContentPurpose contentPurpose() override { return ContentPurpose::freeForm; }
    std::optional<std::string> fieldLabel() override { return std::nullopt; }
    std::optional<std::string> windowTitle() override { return "Notes"; }
    std::optional<std::string> documentURL() override { return std::nullopt; }
    std::optional<std::string> value() override { return value_; }
    std::optional<std::int64_t> caretIndex() override { return static_cast<std::int64_t>(value_.size()); }
    std::optional<std::string> selectedText() override { return std::nullopt; }
    std::optional<CaretRect> caretRect(std::int64_t) override { return CaretRect{Rect{10, 10, 1, 16}, "fuzz"}; }
    std::optional<Rect> frame() override { return Rect{0, 0, 400, 300}; }
    TextStyle textStyle(std::int64_t) override { return {}; }

private:
    std::string value_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    static const char* const known[] = {"text/plain;charset=utf-8", "text/plain", "x-kde-passwordManagerHint",
                                        "application/x-kde-passwordManagerHint", "text/html"};
    std::vector<std::string> types;
    for (int i = input.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) {
        types.push_back(input.ConsumeBool() ? known[input.ConsumeIntegralInRange<int>(0, 4)]
                                            : input.ConsumeRandomLengthString(32));
    }
    const auto access = static_cast<ClipboardAccessState>(input.ConsumeIntegralInRange<int>(0, 4));
    const std::string fieldText = "Dear team, the meeting " + input.ConsumeRandomLengthString(64);
    const std::optional<std::string> screen =
        input.ConsumeBool() ? std::optional<std::string>(input.ConsumeRandomLengthString(4096)) : std::nullopt;
    std::optional<std::string> clip;
    if (input.ConsumeBool()) clip = input.ConsumeRemainingBytesAsString();

    ClipboardContext clipboard(std::make_shared<FuzzedPasteboard>(types, clip, access));
    (void)clipboard.snapshot();
    ContextCapture capture(std::make_shared<PlainField>(fieldText), AppPolicyStore(), clipboard);
    capture.setIncludeClipboard(true);
    capture.setScreenTextSource([screen] { return screen; });
    const auto context = capture.capture();
    if (!context) return 0;
    (void)CompletionPrompt::buildParts(*context);
    (void)CompletionPrompt::build(*context, 512);
    const HeuristicTokenCounter counter;
    (void)PromptAssembly::build(*context, ModelCatalog::defaultChoice(8ull << 30), counter, 600, std::nullopt,
                                "", "");
    return 0;
}
