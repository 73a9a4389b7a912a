#pragma once

// Tells the coordinator when the keyboard focus moves to another field and
// when the caret or text of the focused field changes. Callbacks run on the
// main thread.

#include <functional>

namespace murvel {

class FocusSource {
public:
    virtual ~FocusSource() = default;
    // Set before start().
    virtual void setCallbacks(std::function<void()> onFocusChanged, std::function<void()> onCaretMoved) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

}  // namespace murvel
