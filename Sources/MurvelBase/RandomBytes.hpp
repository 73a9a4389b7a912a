#pragma once

#include <cstddef>

namespace murvel {

// Fills the buffer from the kernel's random source (getrandom). Aborts the
// process only if the kernel refuses, which no supported system does.
void fillRandomBytes(void* buffer, std::size_t count);

}  // namespace murvel
