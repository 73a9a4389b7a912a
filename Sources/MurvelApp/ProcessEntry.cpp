#include "MurvelApp/ProcessEntry.hpp"

#include <algorithm>
#include <ostream>
#include <thread>

#include "MurvelApp/Bench/Bench.hpp"
#include "MurvelApp/Eval/Eval.hpp"
#include "MurvelApp/LaunchArguments.hpp"
#include "MurvelApp/Permissions/Permissions.hpp"
#include "MurvelApp/Shell/Application.hpp"
#include "MurvelApp/Shell/DesktopPipeline.hpp"

namespace murvel {

namespace {

bool contains(const std::vector<std::string>& arguments, const char* flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

int runOnOwnThread(const std::function<int()>& mode) {
    int code = 1;
    std::thread worker([&] { code = mode(); });
    worker.join();
    return code;
}

}  // namespace

LaunchMode chooseLaunchMode(const std::vector<std::string>& arguments) {
    if (LaunchArguments::wantsHelp(arguments)) return LaunchMode::help;
    if (contains(arguments, "--doctor")) return LaunchMode::doctor;
    if (contains(arguments, "--bench")) return LaunchMode::bench;
    if (contains(arguments, "--eval")) return LaunchMode::eval;
    if (!LaunchArguments::unrecognized(arguments).empty()) return LaunchMode::unrecognizedOptions;
    return LaunchMode::application;
}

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
    handlers.bench = [arguments, &out, &err] { return Bench::run(arguments, out, err); };
    handlers.eval = [arguments, &out, &err] {
        std::vector<std::string> list{"murvel"};
        list.insert(list.end(), arguments.begin(), arguments.end());
        Eval::Environment environment = Eval::Environment::system(out, err);
        return Eval::run(list, environment);
    };
    handlers.application = [] { return runApplication(desktopPipelineFactory()); };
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
            const std::string message = unrecognizedOptionsMessage(LaunchArguments::unrecognized(arguments));
            err.write(message.data(), static_cast<std::streamsize>(message.size()));
            err.flush();
            return 2;
        }
        case LaunchMode::application:
            return handlers.application();
    }
    return 1;
}

}  // namespace murvel
