#pragma once

#include <string_view>

namespace murvel {

// The application's identifier, the one spelling of "app.murvel.Murvel": its
// desktop-file id (what the original design calls the bundle identifier), the
// key of its secrets, its log entries' service and its session-bus name.
inline constexpr std::string_view kApplicationIdentifier = "app.murvel.Murvel";
inline constexpr std::string_view kShortVersion = "0.1.0";

}  // namespace murvel
