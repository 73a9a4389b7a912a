#pragma once

#include <string>

#include "MurvelApp/Permissions/DesktopAccess.hpp"

// The checks in front of the live pipeline and the permissions report that
// `--doctor` prints and every launch logs.
namespace murvel::Permissions {

// The accessibility bus answers and accessibility is on (the second is not
// asked when the first fails).
bool hasAccessibility(DesktopAccess& access);
// Here "input monitoring" stands for the IBus engine: the input-method daemon
// answers, and Murvel's engine is either active or not registered yet (the
// pipeline registers it when it starts). Registered but not active means
// another input source was chosen: keys do not reach Murvel.
bool hasInputMonitoring(DesktopAccess& access);
// The pipeline's gate: hasAccessibility, then hasInputMonitoring.
bool isReady(DesktopAccess& access);
bool hasScreenRecording(DesktopAccess& access);

void requestAccessibility(DesktopAccess& access);

// The update line's text: Linux builds have no self-updater; how the copy is updated.
std::string updatesLine(InstalledCopy::Kind copy);

// The whole report, without a final line break.
std::string doctorReport(DesktopAccess& access);

}  // namespace murvel::Permissions
