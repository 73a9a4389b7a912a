#pragma once

// The system-wide key-down source (the input-method engine on this desktop).
// It calls the handler on the main thread for every key-down of another
// application and swallows the key when the handler returns true. The
// handler answers at once: it never waits for the model.

#include "MurvelAppCore/KeyEvent.hpp"

#include <functional>
#include <vector>

namespace murvel {

class KeySource {
public:
    using Handler = std::function<bool(const KeyEvent&)>;

    virtual ~KeySource() = default;
    // Set before start(); an empty handler lets every key pass.
    virtual void setHandler(Handler handler) = 0;
    // The shortcuts the handler may take a key for; it passes every other
    // key. A source may answer those itself, before the handler sees them.
    virtual void setTakenKeys(std::vector<KeystrokeShortcut> /*taken*/) {}
    // False when keys cannot be received; repeated calls are harmless.
    virtual bool start() = 0;
    virtual void stop() = 0;
};

}  // namespace murvel
