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

// Every argument that begins with "--", in order, duplicates kept ("--" itself
// included). Single-dash arguments are never reported.
std::vector<std::string> unrecognized(const std::vector<std::string>& arguments);

}  // namespace murvel::LaunchArguments
