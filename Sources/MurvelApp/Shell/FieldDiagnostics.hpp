#pragma once

#include <string>

namespace murvel::FieldDiagnostics {

// What the accessibility bus says about the focused field, as plain text.
std::string report();

}  // namespace murvel::FieldDiagnostics
