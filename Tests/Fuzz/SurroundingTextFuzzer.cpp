// What a client tells the input method about its field (surrounding text,
// cursor and anchor in scalars, cursor location, content type), read by the
// field reader and captured as the prediction's context.

#include "ContextCapture/ClipboardContext.hpp"
#include "ContextCapture/ContextCapture.hpp"
#include "Fuzz/FuzzSupport.hpp"
#include "InputMethod/ImeFieldReader.hpp"
#include "InputMethod/ImeSession.hpp"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murvel;
    using namespace murvel::InputMethod;
    FuzzedDataProvider input(data, size);
    static const char* const clients[] = {"gtk3-im:mousepad", "gtk4-im:gnome-text-editor", "qt6-im:kwrite",
                                          "xim:xterm", "fake"};
    EngineHandle engine;  // attached to no daemon: its actions do nothing
    ImeSession session(engine);
    const std::string client =
        input.ConsumeBool() ? clients[input.ConsumeIntegralInRange<int>(0, 4)] : input.ConsumeRandomLengthString(40);
    session.focusIn(client);
    session.contentType(input.ConsumeIntegral<std::uint32_t>(), input.ConsumeIntegral<std::uint32_t>());
    // Small offsets most of the time, any 32-bit value sometimes.
    auto offset = [&input] {
        return input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint32_t>(0, 64)
                                   : input.ConsumeIntegral<std::uint32_t>();
    };
    const std::uint32_t cursor = offset(), anchor = offset();
    Rect location{input.ConsumeFloatingPoint<double>(), input.ConsumeFloatingPoint<double>(),
                  input.ConsumeFloatingPoint<double>(), input.ConsumeFloatingPoint<double>()};
    session.cursorLocation(location);
    const std::string text = input.ConsumeRemainingBytesAsString();
    session.surroundingText(text, cursor, anchor);

    auto reader = std::make_shared<ImeFieldReader>(session);
    ClipboardContext clipboard(std::make_shared<EmptyPasteboard>());
    ContextCapture capture(reader, AppPolicyStore(), clipboard);
    capture.setWindows(8, 4);
    (void)capture.capture();
    (void)capture.caretBounds();
    capture.setWindows(ContextCapture::defaultWindowBefore, ContextCapture::defaultWindowAfter);
    (void)capture.capture();
    if (auto caret = reader->caretIndex()) {
        (void)reader->caretRect(*caret);
        (void)reader->textStyle(*caret);
    }
    (void)reader->selectedText();
    return 0;
}
