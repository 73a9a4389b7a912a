/*
 * Words the Secure Input state for the user, as a short menu line and a longer explanation. Both
 * give nothing while it is inactive and speak of another app when the holder is unknown.
 */
#include "MurvelCore/SecureInputState.hpp"

namespace murvel {

std::optional<std::string> SecureInputState::menuLine() const {
    // The flag is tested first, so a holder name left set while inactive has no effect.
    if (!isActive) return std::nullopt;
    if (!holderName) return "Paused \u2014 another app has Secure Input on";
    return "Paused \u2014 " + *holderName + " has Secure Input on";
}

std::optional<std::string> SecureInputState::explanation() const {
    if (!isActive) return std::nullopt;
    const std::string subject = holderName ? "\u201C" + *holderName + "\u201D" : "Another app";
    return subject +
           " has a password or PIN field in focus: its keystrokes go straight to that field, and Murvel neither "
           "reads them nor suggests there. This is a privacy safeguard, not an error. Suggestions resume on their "
           "own once that field loses the focus \u2014 clicking into a normal text field, or switching to another "
           "window, usually does.";
}

}  // namespace murvel
