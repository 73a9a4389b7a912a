#include "InputMethod/ImeTrace.hpp"

#include "MurvelBase/MurvelLog.hpp"
#include "MurvelBase/Switches.hpp"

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
    logger.log(LogLevel::debug, line);
}

}  // namespace murvel::InputMethod
