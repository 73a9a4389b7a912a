#include "InputMethod/ImeTrace.hpp"

#include "MurvelBase/MurvelLog.hpp"
#include "MurvelBase/Switches.hpp"

#include <glib.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace murvel::InputMethod {

bool imeTracing() {
    static const bool on = Switches::flag(Switches::Switch::imeTrace);
    return on;
}

void imeTrace(const char* format, ...) {
    if (!imeTracing()) return;
    static const Logger logger(std::string(MurvelLog::subsystem), "ime");
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // The monotonic clock in ms, as GLib's, to line the engine's view up with the client's.
    char stamped[288];
    std::snprintf(stamped, sizeof stamped, "%s @%.3f", line, double(g_get_monotonic_time()) / 1000.0);
    logger.log(LogLevel::debug, stamped);
}

}  // namespace murvel::InputMethod
