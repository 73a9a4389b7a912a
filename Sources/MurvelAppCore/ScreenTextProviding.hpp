#pragma once

// The last text recognised on screen, refreshed by the coordinator at start,
// on focus changes and on settings changes, never per keystroke. Main
// thread only.

#include <optional>
#include <string>

namespace murvel {

class ScreenTextProviding {
public:
    virtual ~ScreenTextProviding() = default;
    virtual void setEnabled(bool enabled) = 0;
    // With force, recaptures even while the last text is still fresh.
    virtual void refresh(bool force) = 0;
    virtual void clear() = 0;
    virtual std::optional<std::string> latestText() = 0;
};

// Recognises nothing.
class NullScreenText final : public ScreenTextProviding {
public:
    void setEnabled(bool) override {}
    void refresh(bool) override {}
    void clear() override {}
    std::optional<std::string> latestText() override { return std::nullopt; }
};

}  // namespace murvel
