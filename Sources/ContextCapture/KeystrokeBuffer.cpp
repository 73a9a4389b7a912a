#include "ContextCapture/KeystrokeBuffer.hpp"

#include "MurvelBase/Unicode.hpp"

namespace murvel {

KeystrokeBuffer::KeystrokeBuffer(std::size_t maxLength) : maxLength_(maxLength) {}

namespace {

// Printable ASCII never joins a neighbour into one character.
bool isPlainASCII(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

}  // namespace

void KeystrokeBuffer::append(std::string_view text) {
    // Typed keys are mostly plain ASCII: one character per byte, no
    // segmentation needed.
    if (isPlainASCII(text) && (chars_.empty() || isPlainASCII(chars_.back()))) {
        for (const char c : text) chars_.emplace_back(1, c);
        trim();
        return;
    }
    // A character typed after the last one may join it (a combining mark);
    // re-segment the tail so the count stays in user-perceived characters.
    std::string tail;
    if (!chars_.empty()) {
        tail = std::move(chars_.back());
        chars_.pop_back();
    }
    tail.append(text);
    Unicode::forEachCharacter(tail, [&](std::string_view character) {
        chars_.emplace_back(character);
        return true;
    });
    trim();
}

void KeystrokeBuffer::deleteBackward() {
    if (!chars_.empty()) chars_.pop_back();
}

void KeystrokeBuffer::reset() {
    chars_.clear();
}

std::string KeystrokeBuffer::text() const {
    std::string joined;
    for (const auto& character : chars_) joined += character;
    return joined;
}

void KeystrokeBuffer::trim() {
    if (chars_.size() > maxLength_) {
        chars_.erase(chars_.begin(), chars_.begin() + static_cast<std::ptrdiff_t>(chars_.size() - maxLength_));
    }
}

}  // namespace murvel
