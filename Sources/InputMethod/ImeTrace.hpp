#pragma once

namespace murvel::InputMethod {

// With the MURVEL_IME_TRACE flag on, the engine's callbacks and field reads go
// to the log at debug level ("ime" category). Callers pass lengths, codes and
// roles only, never field text or the character a key typed.
bool imeTracing();
[[gnu::format(printf, 1, 2)]] void imeTrace(const char* format, ...);

}  // namespace murvel::InputMethod
