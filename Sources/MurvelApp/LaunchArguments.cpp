/*
 * Holds the help text and sorts arguments by their form alone, without state or output.
 * unrecognized keeps no list of modes, so it reports known ones such as --eval too, and its caller
 * has to deal with those first. unrecognizedBenchArguments filters that result, so a change to the
 * first test changes both.
 */
#include "MurvelApp/LaunchArguments.hpp"

#include <algorithm>

namespace murvel::LaunchArguments {

// A raw string: line breaks and quotes stand as typed, and the text touches both delimiters so
// that no line feed leads or trails.
const std::string usage = R"USAGE(murvel — on-device autocomplete for Linux.

With no arguments it runs as a tray agent (no taskbar entry, no window).

Modes:
  --help, -h                 print this and exit
  --doctor                   print the permission state that gates the pipeline
  --bench                    inference benchmark + resource budget  (--json for CI)
  --eval                     offline quality harness (see below)

Eval modes, each combined with --eval:
  --record <path>            write the full run artifact (per-case raw model output)
  --replay <path>            re-score a recording — no model, no engine, milliseconds
  --gate <baseline>          paired comparison against a baseline; exit 1 on regression
  --selftest                 prove KV-cache prefix reuse is transparent
  --typing-latency           per-keystroke latency on the warm path the app runs
  --triage / --sensitivity / --boundary / --contamination / --compare
                             offline reports over an existing recording
  --competitive <corpus> --snapshot <snapshot>
                             private Murvel vs frozen Brindlet scorecard

Eval flags: --corpus <path>, --split dev|test, --strategy <name> (repeatable),
--json, --verbose. Competitive data must live under eval/private/brindlet.)USAGE";

// Whole arguments only: "-help" does not count.
bool wantsHelp(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [](const std::string& a) { return a == "--help" || a == "-h"; });
}

std::vector<std::string> unrecognized(const std::vector<std::string>& arguments) {
    std::vector<std::string> result;
    for (const auto& a : arguments) {
        // A bare word ("murvel bench") or "-" is a mistyped mode, not a request for the tray agent.
        const bool bare = a.empty() || a[0] != '-' || a == "-";
        // rfind from position 0 is a prefix test. {"--foo", "-v", "bench"} gives "--foo" and
        // "bench".
        if (a.rfind("--", 0) == 0 || bare) result.push_back(a);
    }
    return result;
}

std::vector<std::string> unrecognizedBenchArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> result;
    // {"--bench", "--json", "--fast"} leaves "--fast"; a "-x" has already been dropped by
    // unrecognized.
    for (const auto& a : unrecognized(arguments)) {
        // The other mode flags lose to --bench by the modes' order; they are known, not mistyped.
        if (a != "--bench" && a != "--json" && a != "--eval" && a != "--doctor") result.push_back(a);
    }
    return result;
}

}  // namespace murvel::LaunchArguments
