#pragma once

#include <chrono>
#include <cstdint>

namespace murvel::InputMethod {

// With the MURVEL_IME_TRACE flag on, the engine's callbacks and field reads go
// to the log at debug level ("ime" category). Callers pass lengths, codes and
// roles only, never field text or the character a key typed.
bool imeTracing();
[[gnu::format(printf, 1, 2)]] void imeTrace(const char* format, ...);
// A key pressed: its keysym and code, or, for a character, only that it is one.
void imeTraceKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state);
// How long the answer to a key took since `started`.
void imeTraceAnswered(std::chrono::steady_clock::time_point started);

}  // namespace murvel::InputMethod
