#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace murvel {

enum class LaunchMode { help, doctor, bench, eval, unrecognizedOptions, application };

// The first matching test wins: help, doctor, bench, eval, unrecognised
// options, else the application. Only the arguments after the program name.
// "--ibus" (ibus-daemon starting the installed component) is the application.
LaunchMode chooseLaunchMode(const std::vector<std::string>& arguments);

// The whole block written to standard error for unrecognised options,
// including the usage text and its final line break.
std::string unrecognizedOptionsMessage(const std::vector<std::string>& options);

// Each returns the process exit code of its mode.
struct LaunchHandlers {
    std::function<int()> doctor;
    std::function<int()> bench;
    std::function<int()> eval;
    std::function<int()> application;
};

// The handlers this build has: --doctor prints the permissions report, --bench
// runs the benchmark, no arguments run the tray application; the evaluation
// harness is not built yet and says so on `err` with exit code 1.
LaunchHandlers defaultLaunchHandlers(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// Chooses the mode and runs it; returns the exit code the process ends with.
// The developer modes run on a thread of their own while the calling thread
// waits, so nothing they do blocks or depends on the main thread.
int runProcessEntry(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                    const LaunchHandlers& handlers);

}  // namespace murvel
