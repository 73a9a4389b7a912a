/*
 * Formats debug lines for the log while the trace switch is on; the key and timing helpers check
 * it themselves, then write through imeTrace.
 */
#include "InputMethod/ImeTrace.hpp"

#include "MurvelBase/MurvelLog.hpp"
#include "MurvelBase/Switches.hpp"

#include <ibus.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace murvel::InputMethod {

bool imeTracing() {
    // Read once, at the first call; a later change of the switch has no effect in this process.
    static const bool on = Switches::flag(Switches::Switch::imeTrace);
    return on;
}

void imeTrace(const char* format, ...) {
    if (!imeTracing()) return;
    static const Logger logger(std::string(MurvelLog::subsystem), "ime");
    // vsnprintf cuts a longer message to 255 bytes and still terminates it.
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    logger.log(LogLevel::debug, line);
}

void imeTraceKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
    if (!imeTracing()) return;
    // A character's keysym or key code would spell out the typed text.
    const std::uint32_t scalar = ibus_keyval_to_unicode(keysym);
    // Keysym 0x61 ('a') gives scalar 0x61, so only its state is logged; a keysym without a
    // character gives 0 and shows its codes.
    if (scalar >= 0x20 && scalar != 0x7f)
        imeTrace("key (a character) state %#x", state);
    else
        imeTrace("key %#x code %u state %#x", keysym, evdevCode, state);
}

void imeTraceAnswered(std::chrono::steady_clock::time_point started) {
    if (!imeTracing()) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    imeTrace("key answered in %lld us", static_cast<long long>(us.count()));
}

}  // namespace murvel::InputMethod
