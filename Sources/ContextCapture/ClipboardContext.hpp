#pragma once

// The clipboard snippet for prompt context: read only when the access state
// allows it without asking, never from contents marked sensitive, trimmed
// and capped, and cached per change count and access state. Main thread
// only.

#include "ContextCapture/PasteboardReading.hpp"

#include <memory>
#include <optional>
#include <string>

namespace murvel {

class ClipboardContext {
public:
    explicit ClipboardContext(std::shared_ptr<PasteboardReading> pasteboard);

    // The process-wide instance. It reads an empty clipboard until
    // installSharedPasteboard() gives it the real one.
    static ClipboardContext& shared();
    static void installSharedPasteboard(std::shared_ptr<PasteboardReading> pasteboard);

    ClipboardAccessState accessState();
    std::optional<std::string> snapshot();
    // Reads once so that the desktop may ask the user; reports the state.
    ClipboardAccessState primeAccess();
    void clearCache();

    void setPasteboard(std::shared_ptr<PasteboardReading> pasteboard);

private:
    struct Cache {
        std::int64_t changeCount = 0;
        ClipboardAccessState access = ClipboardAccessState::unrestricted;
        std::optional<std::string> snippet;
    };

    std::optional<std::string> readFilteredPayload();

    std::shared_ptr<PasteboardReading> pasteboard_;
    std::optional<Cache> cache_;
};

}  // namespace murvel
