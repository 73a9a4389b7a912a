#pragma once

// The clipboard as the clipboard context reads it; the platform's clipboard
// (and test doubles) implement it. Main thread only.

#include "MurvelCore/ClipboardRules.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murvel {

class PasteboardReading {
public:
    virtual ~PasteboardReading() = default;
    // Changes whenever the contents change.
    virtual std::int64_t changeCount() = 0;
    virtual ClipboardAccessState accessState() = 0;
    // The offered types (MIME types on this desktop), empty when none.
    virtual std::vector<std::string> typeIdentifiers() = 0;
    virtual std::optional<std::string> plainText() = 0;
    // The clipboard context was switched off: drop anything held.
    virtual void forget() {}
};

// A clipboard that is always empty and unrestricted: the shared clipboard
// context reads this until the application installs the real one.
class EmptyPasteboard final : public PasteboardReading {
public:
    std::int64_t changeCount() override { return 0; }
    ClipboardAccessState accessState() override { return ClipboardAccessState::unrestricted; }
    std::vector<std::string> typeIdentifiers() override { return {}; }
    std::optional<std::string> plainText() override { return std::nullopt; }
};

}  // namespace murvel
