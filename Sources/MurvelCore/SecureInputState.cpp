#include "MurvelCore/SecureInputState.hpp"

namespace murvel {

std::optional<std::string> SecureInputState::menuLine() const {
    if (!isActive) return std::nullopt;
    if (!holderName) return "Paused \u2014 another app has Secure Input on";
    return "Paused \u2014 " + *holderName + " has Secure Input on";
}

std::optional<std::string> SecureInputState::explanation() const {
    if (!isActive) return std::nullopt;
    const std::string subject = holderName ? "\u201C" + *holderName + "\u201D" : "Another app";
    return subject +
           " has turned on Linux Secure Input, which blocks keystrokes from reaching Murvel. This is a system-wide "
           "privacy feature, not an error. Suggestions resume on their own once that app releases it \u2014 quitting "
           "it, or clicking into a normal text field in it, usually does.";
}

}  // namespace murvel
