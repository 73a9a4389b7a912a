#include "MurvelApp/LaunchArguments.hpp"

#include <algorithm>

namespace murvel::LaunchArguments {

const std::string usage = R"USAGE(murvel — on-device autocomplete for Linux.

With no arguments it runs as a system-tray agent (no taskbar entry, no window).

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

bool wantsHelp(const std::vector<std::string>& arguments) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

std::vector<std::string> unrecognized(const std::vector<std::string>& arguments) {
  std::vector<std::string> result;
  for (const auto& a : arguments) {
    if (a.rfind("--", 0) == 0) result.push_back(a);
  }
  return result;
}

}  // namespace murvel::LaunchArguments
