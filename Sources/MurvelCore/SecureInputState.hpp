#pragma once

// Whether another application holds Secure Input (which keeps keystrokes
// from reaching us), and which one.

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
