#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murvel::Switches {

// Every MURVEL_* environment variable a program of ours reads. The README's
// table lists the same names; a test keeps the two in step.
enum class Switch {
    modelID,
    debug,
    logToStderr,
    imeTrace,
    settle,
    drafts,
    kernels,
    cacheReuse,
    testHooks,
    evalCorpus,
    recordModel,
    hostDebounceMs,
    atLogin,
};

struct Entry {
    Switch which;
    std::string_view name;
    std::string_view values;
    std::string_view meaning;
};

std::span<const Entry> all();
std::string_view name(Switch which);

// The one rule for every switch: unset and empty mean "not set"; any other
// value is taken as written.
std::optional<std::string> parseText(const char* raw);
// A flag is on for "1", "on", "yes" or "true" and off for "0", "off", "no" or
// "false" (any case); unset, empty or any other value leaves `byDefault`.
bool parseFlag(const std::optional<std::string>& text, bool byDefault);

// Read from the process environment.
std::optional<std::string> text(Switch which);
bool flag(Switch which, bool byDefault = false);

}  // namespace murvel::Switches
