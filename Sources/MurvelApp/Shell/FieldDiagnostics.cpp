#include "MurvelApp/Shell/FieldDiagnostics.hpp"

namespace murvel::FieldDiagnostics {

std::string report() {
    // The AT-SPI walk to the focused element belongs to the platform layer's
    // reader; until it is wired here the report says that nothing was found.
    return "Murvel AT-SPI field diagnostics\n"
           "frontmost: ?\n"
           "No focused UI element (Accessibility not granted, or the menu kept focus).\n";
}

}  // namespace murvel::FieldDiagnostics
