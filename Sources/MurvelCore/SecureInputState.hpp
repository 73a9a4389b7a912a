#pragma once

// Whether another application holds Secure Input, and which one. On this
// desktop that is a password or PIN field in focus: the input method hands
// us none of its keystrokes.

#include <optional>
#include <string>

namespace murvel {

struct SecureInputState {
    bool isActive = false;
    std::optional<std::string> holderName;

    static SecureInputState inactive() { return SecureInputState{}; }

    std::optional<std::string> menuLine() const;
    std::optional<std::string> explanation() const;

    friend bool operator==(const SecureInputState&, const SecureInputState&) = default;
};

}  // namespace murvel
