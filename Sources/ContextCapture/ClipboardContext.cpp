#include "ContextCapture/ClipboardContext.hpp"

namespace murvel {

ClipboardContext::ClipboardContext(std::shared_ptr<PasteboardReading> pasteboard)
    : pasteboard_(pasteboard ? std::move(pasteboard) : std::make_shared<EmptyPasteboard>()) {}

ClipboardContext& ClipboardContext::shared() {
    static ClipboardContext instance(std::make_shared<EmptyPasteboard>());
    return instance;
}

void ClipboardContext::installSharedPasteboard(std::shared_ptr<PasteboardReading> pasteboard) {
    shared().setPasteboard(std::move(pasteboard));
}

void ClipboardContext::setPasteboard(std::shared_ptr<PasteboardReading> pasteboard) {
    pasteboard_ = pasteboard ? std::move(pasteboard) : std::make_shared<EmptyPasteboard>();
    cache_.reset();
}

ClipboardAccessState ClipboardContext::accessState() {
    return pasteboard_->accessState();
}

std::optional<std::string> ClipboardContext::readFilteredPayload() {
    if (ClipboardPolicy::containsSensitiveType(pasteboard_->typeIdentifiers())) return std::nullopt;
    return ClipboardPolicy::sanitized(pasteboard_->plainText());
}

std::optional<std::string> ClipboardContext::snapshot() {
    const ClipboardAccessState state = pasteboard_->accessState();
    const std::int64_t changeCount = pasteboard_->changeCount();
    if (cache_ && cache_->changeCount == changeCount && cache_->access == state) return cache_->snippet;
    if (!ClipboardAccess::allowsCaptureRead(state)) return std::nullopt;
    auto payload = readFilteredPayload();
    // The read itself may change the state (the desktop asked the user).
    cache_ = Cache{changeCount, pasteboard_->accessState(), payload};
    return payload;
}

ClipboardAccessState ClipboardContext::primeAccess() {
    if (pasteboard_->accessState() == ClipboardAccessState::denied) {
        cache_.reset();
        return ClipboardAccessState::denied;
    }
    const std::int64_t changeCount = pasteboard_->changeCount();
    auto payload = readFilteredPayload();
    const ClipboardAccessState state = pasteboard_->accessState();
    cache_ = Cache{changeCount, state, std::move(payload)};
    return state;
}

void ClipboardContext::clearCache() {
    cache_.reset();
    pasteboard_->forget();
}

}  // namespace murvel
