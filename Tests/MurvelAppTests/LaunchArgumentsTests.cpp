/*
 * Pins the command-line help text byte for byte, along with the rules that sort arguments into
 * help requests, accepted flags and leftovers. The text is compared with a second copy kept here,
 * then measured for size, line count and option column. The argument tests pass literal lists and
 * compare the results, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MurvelApp/LaunchArguments.hpp"

namespace murvel {
namespace {

// Written out independently of the source, so an accidental edit to either shows.
const char* const kExpectedUsage = R"USAGE(murvel — on-device autocomplete for Linux.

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

TEST(LaunchArgumentsTest, UsageIsTheExactText) {
    EXPECT_EQ(LaunchArguments::usage, kExpectedUsage);
    // The size counts bytes, not characters: each of the two em dashes takes three bytes in UTF-8.
    EXPECT_EQ(LaunchArguments::usage.size(), 1275u);
    EXPECT_NE(LaunchArguments::usage.back(), '\n');
    // Counting starts at 1 because the last line has no newline after it: 22 newlines make 23
    // lines.
    size_t lines = 1;
    for (char c : LaunchArguments::usage) lines += c == '\n';
    EXPECT_EQ(lines, 23u);
    // The option column starts at the 30th character of every option line.
    size_t optionLines = 0;
    std::size_t start = 0;
    while (start <= LaunchArguments::usage.size()) {
        // On the last line find returns npos, so min clamps it to the text's size; start then
        // becomes size + 1 and the loop ends.
        const std::size_t end = std::min(LaunchArguments::usage.find('\n', start), LaunchArguments::usage.size());
        const std::string line = LaunchArguments::usage.substr(start, end - start);
        // A gap of three spaces marks a description on the same line. The --triage and
        // --competitive lines have no such gap, and continuation lines do not begin with a flag,
        // which leaves nine.
        if (line.rfind("  --", 0) == 0 && line.find("   ") != std::string::npos) {
            ++optionLines;
            EXPECT_EQ(line.find_first_not_of(' ', line.find("   ")), 29u) << line;
        }
        start = end + 1;
    }
    EXPECT_EQ(optionLines, 9u);
}

TEST(LaunchArgumentsTest, WantsHelpOnlyForExactFlags) {
    struct Case {
        std::vector<std::string> arguments;
        bool wantsHelp;
    };
    // The whole argument must match, in lower case, at any position; an unknown flag or another
    // mode beside it does not cancel the request.
    const Case cases[] = {
        {{}, false},
        {{"-h"}, true},
        {{"--help"}, true},
        {{"--nope", "--help"}, true},
        {{"--doctor", "-h"}, true},
        {{"--HELP"}, false},
        {{"--help=1"}, false},
        {{"-hh"}, false},
        {{"/path/--help/murvel"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LaunchArguments::wantsHelp(c.arguments), c.wantsHelp) << ::testing::PrintToString(c.arguments);
    }
}

TEST(LaunchArgumentsTest, UnrecognizedKeepsDoubleDashArgumentsInOrder) {
    using List = std::vector<std::string>;
    EXPECT_EQ(LaunchArguments::unrecognized({}), List{});
    // The single-dash -x is dropped, while both copies of --json stay: duplicates are kept, and
    // --json is not accepted without a mode.
    EXPECT_EQ(LaunchArguments::unrecognized({"--json", "-x", "--json"}), (List{"--json", "--json"}));
    EXPECT_EQ(LaunchArguments::unrecognized({"-v", "--", "--b", "--a"}), (List{"--", "--b", "--a"}));
    // A bare word or a lone dash is not the tray mode either.
    EXPECT_EQ(LaunchArguments::unrecognized({"bench", "-", "-v", ""}), (List{"bench", "-", ""}));
    // With --bench given, --json is accepted too, so just the misspelt flag and the bare word come
    // back.
    EXPECT_EQ(LaunchArguments::unrecognizedBenchArguments({"--bench", "--json", "--jsno", "x"}), (List{"--jsno", "x"}));
}

}  // namespace
}  // namespace murvel
