#pragma once

#include <string_view>

namespace murvel {

// The application's identifier: the key of its secrets, the service of its log entries.
inline constexpr std::string_view kApplicationIdentifier = "app.murvel.Murvel";
inline constexpr std::string_view kShortVersion = "0.1.0";

}  // namespace murvel
