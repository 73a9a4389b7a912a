/*
 * Finds a switch's variable name in one table, reads it from the environment and gives it back as
 * optional text or as a flag. flag() goes through text(), and so through name() and parseText(),
 * before parseFlag() judges the word. Nothing is cached: each call reads the environment again.
 */
#include "MurvelBase/Switches.hpp"

#include "MurvelBase/Unicode.hpp"

#include <array>
#include <cstdlib>
#include <string>

namespace murvel::Switches {

namespace {

// The size is spelled out, so a further row does not compile until it is raised, while a size too
// large would add rows with an empty name to all(). The texts only describe: "on by default" takes
// effect when the caller passes `byDefault` as true.
constexpr std::array<Entry, 13> kEntries{{
    {Switch::modelID, "MURVEL_MODEL_ID", "`<namespace>/<name>`",
     "pins the model of the agent, the settings, `--bench` and `--eval`: a repository id, which `--bench` "
     "measures even when the catalogue does not know it and `--eval` then refuses; anything else ends the three "
     "with a one-line error"},
    {Switch::debug, "MURVEL_DEBUG", "flag", "starts the agent in debug mode (debug panel, field diagnostics)"},
    {Switch::logToStderr, "MURVEL_LOG_TO_STDERR", "flag", "keeps the log on stderr even where the journal runs"},
    {Switch::imeTrace, "MURVEL_IME_TRACE", "flag",
     "logs the IBus engine's callbacks and field reads (never their text), at debug level"},
    {Switch::settle, "MURVEL_SETTLE", "flag, on by default",
     "`off` turns off the early stop of a generation once more tokens cannot change what the cleaner keeps"},
    {Switch::drafts, "MURVEL_DRAFTS", "flag, on by default",
     "`off` turns off guessed tokens checked in one pass (the tokens are the same either way; for measuring)"},
    {Switch::kernels, "MURVEL_KERNELS", "`scalar`, `avx2`, `avxvnni`",
     "pins a slower set of engine kernels, to compare them on one machine"},
    {Switch::cacheReuse, "MURVEL_CACHE_REUSE", "`off`, `corrupt`",
     "self-test seam of the prompt-cache reuse: `off` re-reads every prompt, `corrupt` trims one token too few"},
    {Switch::testHooks, "MURVEL_TEST_HOOKS", "flag",
     "registers the status menu's control interface on the session bus (`app.murvel.Murvel`) for the "
     "desktop tests; it carries no text of the user"},
    {Switch::evalCorpus, "MURVEL_EVAL_CORPUS", "path", "the corpus `--eval` reads when no corpus is named"},
    {Switch::recordModel, "MURVEL_RECORD_MODEL", "model id", "the model `tools/record-run` records a run on"},
    {Switch::hostDebounceMs, "MURVEL_HOST_DEBOUNCE_MS", "milliseconds",
     "the debounce of the end-to-end test's pipeline host"},
    {Switch::atLogin, "MURVEL_AT_LOGIN", "flag",
     "set by the autostart entry: a model already on disk loads, none is downloaded until the user asks"},
}};

}  // namespace

std::span<const Entry> all() {
    return kEntries;
}

std::string_view name(Switch which) {
    for (const Entry& entry : kEntries) {
        if (entry.which == which) return entry.name;
    }
    // Reached when no row matches, so a new enumerator needs a row above before it can be read.
    return {};
}

std::optional<std::string> parseText(const char* raw) {
    if (raw == nullptr || *raw == '\0') return std::nullopt;
    // Copies the value, so the result does not depend on the environment's storage afterwards.
    return std::string(raw);
}

bool parseFlag(const std::optional<std::string>& text, bool byDefault) {
    if (!text) return byDefault;
    // Lower-casing lets "OFF" match "off". Blanks are not trimmed, so " on" matches no word and
    // leaves the default.
    const std::string word = Unicode::lowercased(*text);
    if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "off" || word == "no" || word == "false") return false;
    return byDefault;
}

std::optional<std::string> text(Switch which) {
    // A view need not end in a null byte, as getenv requires, hence the temporary string.
    return parseText(std::getenv(std::string(name(which)).c_str()));
}

bool flag(Switch which, bool byDefault) {
    return parseFlag(text(which), byDefault);
}

}  // namespace murvel::Switches
