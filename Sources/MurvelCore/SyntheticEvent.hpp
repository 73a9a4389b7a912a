#pragma once

#include <cstdint>

namespace murvel::SyntheticEvent {

// Marks the key events the program synthesises itself, so that its own key
// tap lets them pass. Any fixed value ordinary input never carries will do.
inline constexpr std::int64_t userData = 0x4D7276656C4B6579;  // "MrvelKey"

}  // namespace murvel::SyntheticEvent
