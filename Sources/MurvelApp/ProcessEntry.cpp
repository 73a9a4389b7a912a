/*
 * Picks one launch mode from the command line, runs it and returns the process exit code.
 * runProcessEntry asks chooseLaunchMode, then prints the help or the unrecognised options itself
 * or calls the matching entry of the LaunchHandlers it was given; defaultLaunchHandlers builds the
 * real ones. Bench and eval run on a worker thread, doctor and the application on the calling
 * thread. The default handlers keep references to the output streams, so both streams must outlive
 * them.
 */
#include "MurvelApp/ProcessEntry.hpp"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

#include "InputMethod/GnomeInputSources.hpp"
#include "InputMethod/ImeRegistration.hpp"
#include "MurvelApp/Bench/Bench.hpp"
#include "MurvelApp/Eval/Eval.hpp"
#include "MurvelApp/LaunchArguments.hpp"
#include "MurvelApp/Permissions/Permissions.hpp"
#include "MurvelApp/Shell/Application.hpp"
#include "MurvelApp/Shell/DesktopPipeline.hpp"
#include "ModelRuntime/ModelSelection.hpp"
#include "MurvelBase/Switches.hpp"

namespace murvel {

namespace {

bool contains(const std::vector<std::string>& arguments, const char* flag) {
    // Whole arguments are compared, so "--bench=1" does not count as "--bench".
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

// What ibus-daemon adds when it starts the agent from the installed component.
constexpr const char* startedByDaemonFlag = "--ibus";

// Used both to choose the mode and to build the message, so "--ibus" neither blocks the
// application nor appears among the rejected options.
std::vector<std::string> unknownOptions(const std::vector<std::string>& arguments) {
    auto options = LaunchArguments::unrecognized(arguments);
    options.erase(std::remove(options.begin(), options.end(), std::string(startedByDaemonFlag)), options.end());
    return options;
}

int runOnOwnThread(const std::function<int()>& mode) {
    int code = 1;
    // Capturing by reference works because join comes before the return, which also makes the
    // worker's write to code visible here. An exception that escapes mode would end the process,
    // as it cannot cross the thread boundary.
    std::thread worker([&] { code = mode(); });
    worker.join();
    return code;
}

}  // namespace

LaunchMode chooseLaunchMode(const std::vector<std::string>& arguments) {
    if (LaunchArguments::wantsHelp(arguments)) return LaunchMode::help;
    // The mode flags are tested before unknown options, so "--doctor --foo" still runs the doctor.
    // Moving the unknown-option test up would change that.
    if (contains(arguments, "--doctor")) return LaunchMode::doctor;
    if (contains(arguments, "--bench")) return LaunchMode::bench;
    if (contains(arguments, "--eval")) return LaunchMode::eval;
    if (!unknownOptions(arguments).empty()) return LaunchMode::unrecognizedOptions;
    return LaunchMode::application;
}

// For {"--a", "--b"} the first line is "murvel: unrecognized options: --a --b", followed by a
// blank line and the usage text. A single entry gives "option".
std::string unrecognizedOptionsMessage(const std::vector<std::string>& options) {
    std::string message = "murvel: unrecognized ";
    message += options.size() == 1 ? "option" : "options";
    message += ": ";
    for (size_t i = 0; i < options.size(); ++i) {
        if (i > 0) message += ' ';
        message += options[i];
    }
    message += "\n\n";
    message += LaunchArguments::usage;
    message += '\n';
    return message;
}

LaunchHandlers defaultLaunchHandlers(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    LaunchHandlers handlers;
    handlers.doctor = [&out] {
        const auto access = makeSystemDesktopAccess();
        out << Permissions::doctorReport(*access) << '\n';
        out.flush();
        return 0;
    };
    // The arguments are copied into the handler, which may run after the caller's vector is gone;
    // only the streams are held by reference.
    handlers.bench = [arguments, &out, &err] { return Bench::run(arguments, out, err); };
    handlers.eval = [arguments, &out, &err] {
        // The incoming arguments lack the program name, so one is put in front of the list handed
        // to Eval::run.
        std::vector<std::string> list{"murvel"};
        list.insert(list.end(), arguments.begin(), arguments.end());
        Eval::Environment environment = Eval::Environment::system(out, err);
        return Eval::run(list, environment);
    };
    const bool startedByDaemon = contains(arguments, startedByDaemonFlag);
    handlers.application = [startedByDaemon, &err] {
        // Checked first, so a refused model setting ends the start with code 1 before the session
        // is looked at or a pipeline is made.
        if (const auto refusal = ModelSelection::pinRefusal(Switches::text(Switches::Switch::modelID))) {
            err << "murvel: " << *refusal << '\n';
            err.flush();
            return 1;
        }
        // Murvel first among GNOME's sources because an agent was killed, not by the user's choice:
        // the next agent puts the list back before it takes Murvel again (else the shell never sets
        // the user's keymap), so the daemon's start would only race it.
        if (startedByDaemon && InputMethod::GnomeInputSources::leftByARunThatDidNotQuit(InputMethod::kEngineName)) {
            err << "murvel: GNOME's input sources were left by an agent that did not quit; the agent sets them right\n";
            err.flush();
            // Stepping aside is an expected outcome, so the code is 0 here and for an agent that
            // already runs, unlike the 1 for a refused model.
            return 0;
        }
        // An agent serves the session already (the one the daemon started when the user chose
        // Murvel's input source, or the login item); a relaunch waits for it to end.
        if (InputMethod::agentNameHeld(InputMethod::RegistrationOptions{}.componentName,
                                       startedByDaemon ? std::chrono::milliseconds(0) : std::chrono::seconds(5))) {
            // A start by the daemon gets here at once, with a wait of 0 ms; any other start first
            // gives the earlier agent up to 5 seconds to release the name.
            err << "murvel: " << InputMethod::kAnotherAgentRuns << '\n';
            err.flush();
            return 0;
        }
        return runApplication(desktopPipelineFactory(startedByDaemon));
    };
    return handlers;
}

int runProcessEntry(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                    const LaunchHandlers& handlers) {
    switch (chooseLaunchMode(arguments)) {
        case LaunchMode::help:
            out << LaunchArguments::usage << '\n';
            out.flush();
            return 0;
        case LaunchMode::doctor:
            return handlers.doctor();
        case LaunchMode::bench: {
            // Bench needs its own check because chooseLaunchMode picks it before looking for
            // unknown options. Extra arguments end with code 2 and the benchmark does not start.
            const auto extra = LaunchArguments::unrecognizedBenchArguments(arguments);
            if (!extra.empty()) {
                const std::string message = unrecognizedOptionsMessage(extra);
                err.write(message.data(), static_cast<std::streamsize>(message.size()));
                err.flush();
                return 2;
            }
            return runOnOwnThread(handlers.bench);
        }
        case LaunchMode::eval:
            return runOnOwnThread(handlers.eval);
        case LaunchMode::unrecognizedOptions: {
            // One write, so the block is never interleaved with other output.
            const std::string message = unrecognizedOptionsMessage(unknownOptions(arguments));
            err.write(message.data(), static_cast<std::streamsize>(message.size()));
            err.flush();
            return 2;
        }
        case LaunchMode::application:
            return handlers.application();
    }
    // Reached only by a mode value that matches no case.
    return 1;
}

}  // namespace murvel
