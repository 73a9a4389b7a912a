#pragma once

#include <cstdint>
#include <vector>

namespace murvel {

// The values of the personal store are opaque byte strings.
using Bytes = std::vector<std::uint8_t>;

}  // namespace murvel
