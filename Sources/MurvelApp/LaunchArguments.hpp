#pragma once

#include <string>
#include <vector>

// The command line's usage text and the two tests the process entry makes on
// the arguments after the program name.
namespace murvel::LaunchArguments {

// 23 lines joined by '\n', no line break after the last.
extern const std::string usage;

// True when an argument is exactly "--help" or exactly "-h".
bool wantsHelp(const std::vector<std::string>& arguments);

// Every argument that begins with "--", is "-" or is a bare word (no leading
// dash), in order, duplicates kept ("--" itself included). Other single-dash
// arguments are never reported.
std::vector<std::string> unrecognized(const std::vector<std::string>& arguments);

// What --bench does not take: everything unrecognized() reports but --json and the mode flags.
std::vector<std::string> unrecognizedBenchArguments(const std::vector<std::string>& arguments);

}  // namespace murvel::LaunchArguments
