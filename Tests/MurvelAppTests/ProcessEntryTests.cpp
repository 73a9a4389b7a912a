/*
 * Checks how a command line becomes a launch mode, which handler then runs and on which thread,
 * and what is printed with which exit code. The same rules are tested at three levels: the bare
 * choice of mode, the entry function with recording handlers and string streams, and the built
 * executable in a child process. The last level also covers what depends on the environment, such
 * as a missing display or a malformed model id.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MurvelApp/LaunchArguments.hpp"
#include "MurvelApp/ProcessEntry.hpp"

namespace murvel {
namespace {

using Args = std::vector<std::string>;

TEST(ProcessEntryTest, ChoosesTheFirstMatchingMode) {
    struct Case {
        Args arguments;
        LaunchMode mode;
    };
    // First means first in the order of modes, not of arguments: help, doctor, bench, eval. Thus
    // --eval --bench gives bench. Without a mode, a leftover argument gives unrecognizedOptions,
    // and if there is none the application starts; -v is ignored, but file.txt after it is a
    // leftover.
    const Case cases[] = {
        {{}, LaunchMode::application},
        {{"-v"}, LaunchMode::application},
        {{"-v", "file.txt"}, LaunchMode::unrecognizedOptions},
        {{"bench"}, LaunchMode::unrecognizedOptions},
        {{"-"}, LaunchMode::unrecognizedOptions},
        {{"-h", "--doctor"}, LaunchMode::help},
        {{"--nope", "--help"}, LaunchMode::help},
        {{"--doctor", "--bench"}, LaunchMode::doctor},
        {{"--eval", "--bench"}, LaunchMode::bench},
        {{"--bench", "--json"}, LaunchMode::bench},
        {{"--eval", "--json"}, LaunchMode::eval},
        {{"--json"}, LaunchMode::unrecognizedOptions},
        {{"--doctor=1"}, LaunchMode::unrecognizedOptions},
        {{"--Doctor"}, LaunchMode::unrecognizedOptions},
        // How ibus-daemon starts the installed component.
        {{"--ibus"}, LaunchMode::application},
        {{"--ibus", "--nope"}, LaunchMode::unrecognizedOptions},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseLaunchMode(c.arguments), c.mode) << ::testing::PrintToString(c.arguments);
    }
}

struct Run {
    int code = -1;
    std::string out;
    std::string err;
    // Stays empty when the entry function answers by itself, as for help and unrecognized options.
    std::string ran;  // which handler ran
    bool ranOffCallingThread = false;
};

Run runEntry(const Args& arguments) {
    Run run;
    std::ostringstream out, err;
    const auto caller = std::this_thread::get_id();
    auto handler = [&](const char* name, int code) {
        // The name and code are copied because they are parameters of the outer lambda and end
        // with its call; run and caller outlive the handlers and are captured by reference.
        return [&run, &caller, name, code] {
            run.ran = name;
            run.ranOffCallingThread = std::this_thread::get_id() != caller;
            return code;
        };
    };
    // Distinct exit codes show that the code returned came from the handler that ran.
    LaunchHandlers handlers{handler("doctor", 0), handler("bench", 7), handler("eval", 8), handler("app", 9)};
    // Handlers may write to run from another thread, so the entry function must wait for them
    // before it returns; run is read right after.
    run.code = runProcessEntry(arguments, out, err, handlers);
    run.out = out.str();
    run.err = err.str();
    return run;
}

TEST(ProcessEntryTest, HelpPrintsUsageAndExitsZero) {
    const auto run = runEntry({"--unknown", "-h"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, LaunchArguments::usage + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.ran, "");
}

TEST(ProcessEntryTest, UnrecognizedOptionsGoToStandardErrorWithExitTwo) {
    const auto one = runEntry({"--json"});
    EXPECT_EQ(one.code, 2);
    EXPECT_EQ(one.out, "");
    EXPECT_EQ(one.err, "murvel: unrecognized option: --json\n\n" + LaunchArguments::usage + "\n");

    // Two or more leftovers change the wording to the plural and are listed in their order,
    // separated by spaces. The single-dash -y is not among them.
    const auto two = runEntry({"--x", "plain", "-y", "--z"});
    EXPECT_EQ(two.code, 2);
    EXPECT_EQ(two.err, "murvel: unrecognized options: --x plain --z\n\n" + LaunchArguments::usage + "\n");
    EXPECT_EQ(two.ran, "");

    // --bench with a flag it does not take says so instead of running.
    const auto bench = runEntry({"--bench", "--jsno"});
    EXPECT_EQ(bench.code, 2);
    EXPECT_EQ(bench.err, "murvel: unrecognized option: --jsno\n\n" + LaunchArguments::usage + "\n");
    EXPECT_EQ(bench.ran, "");

    const auto daemon = runEntry({"--ibus", "--nope"});
    EXPECT_EQ(daemon.err, "murvel: unrecognized option: --nope\n\n" + LaunchArguments::usage + "\n");
}

TEST(ProcessEntryTest, ModesRunTheirHandlerAndKeepItsExitCode) {
    struct Case {
        Args arguments;
        std::string ran;
        int code;
        bool offCallingThread;
    };
    // The benchmark and the evaluation run on a thread of their own, while the doctor and the
    // application stay on the calling thread.
    const Case cases[] = {
        {{"--doctor", "--bench"}, "doctor", 0, false},
        {{"--bench", "--eval"}, "bench", 7, true},
        {{"--eval", "--json"}, "eval", 8, true},
        {{"-x"}, "app", 9, false},
    };
    for (const auto& c : cases) {
        const auto run = runEntry(c.arguments);
        EXPECT_EQ(run.ran, c.ran);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.ranOffCallingThread, c.offCallingThread) << c.ran;
    }
}

struct ProcessResult {
    // Remains -1 if the child did not exit normally, for example when a signal ended it.
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the real executable with the given arguments (no shell involved), without the
// environment variables named in `unset` and with those of `set`.
ProcessResult runExecutable(const Args& arguments, const Args& unset = {},
                            const std::vector<std::pair<std::string, std::string>>& set = {}) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    std::vector<std::string> argv{MURVEL_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of argv, which must not change or go away before execv.
    // The list ends with a null pointer, as execv requires.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        // Removal comes before setting, so a name given in both lists ends up set.
        for (const auto& name : unset) unsetenv(name.c_str());
        for (const auto& [name, value] : set) setenv(name.c_str(), value.c_str(), 1);
        execv(cargv[0], cargv.data());
        // Reached only if execv failed. _exit leaves without running the exit handlers or flushing
        // the buffers that the child copied from the test process.
        _exit(127);
    }
    // The parent must close its copies of the write ends: while one is open, read would wait for
    // more data instead of reporting the end.
    close(outPipe[1]);
    close(errPipe[1]);
    ProcessResult result;
    // The outputs are far below a pipe's capacity, so reading one after the other cannot block.
    auto drain = [](int fd, std::string& into) {
        std::array<char, 4096> buffer{};
        for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) into.append(buffer.data(), n);
        close(fd);
    };
    drain(outPipe[0], result.out);
    drain(errPipe[0], result.err);
    int status = 0;
    // Collects the child so that it does not remain as a zombie, and gets the status from which
    // the exit code is taken.
    waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(ProcessEntryTest, ExecutableHonoursTheCommandLine) {
    const auto help = runExecutable({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, LaunchArguments::usage + "\n");

    const auto unknown = runExecutable({"--frobnicate"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "murvel: unrecognized option: --frobnicate\n\n" + LaunchArguments::usage + "\n");

    // The report's values depend on the session the test runs in; its shape does not.
    const auto doctor = runExecutable({"--doctor"});
    // The doctor exits with 0 whether or not the permissions are granted.
    EXPECT_EQ(doctor.code, 0);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(doctor.out.rfind("Murvel permissions doctor\n  app id    : app.murvel.Murvel\n  path      : ", 0), 0u)
        << doctor.out;
    EXPECT_NE(doctor.out.find("\n  isReady   : "), std::string::npos);
    // The report itself ends without a newline, so this one is added when it is printed.
    EXPECT_EQ(doctor.out.back(), '\n');
}

// Qt aborts (134, "Reinstalling the application may fix this problem") when it finds no display.
TEST(ProcessEntryTest, TheAgentWithoutADesktopSessionSaysSoInOneLine) {
    // QT_QPA_PLATFORM goes as well, because a value such as offscreen would let Qt start without a
    // display.
    const auto run = runExecutable({}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("needs a desktop session (X11 or Wayland)"), std::string::npos) << run.err;
}

// An id without its namespace is a mistake, not a request for the default model (a download of
// gigabytes): the agent, the benchmark and the evaluation end on the same one line.
TEST(ProcessEntryTest, AModelIdThatIsNoRepositoryIdEndsEveryModelModeInOneLine) {
    for (const Args& arguments : {Args{}, Args{"--bench"}, Args{"--bench", "--json"}, Args{"--eval"}}) {
        // The id has no slash. ModelSelection::chosenModel would pass over such a value and go on
        // to the default, so the executable has to reject it before a model is loaded.
        const auto run = runExecutable(arguments, {"XDG_DATA_HOME"}, {{"MURVEL_MODEL_ID", "tiny-qwen2-4bit"}});
        const std::string what = arguments.empty() ? "the agent" : ::testing::PrintToString(arguments);
        EXPECT_EQ(run.code, 1) << what;
        // The one list with two arguments is --bench --json, whose message is expected on standard
        // output; the other three write theirs to standard error.
        const std::string& said = arguments.size() == 2 ? run.out : run.err;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << what << ": " << said;
        EXPECT_NE(said.find("MURVEL_MODEL_ID 'tiny-qwen2-4bit' is not a model id"), std::string::npos)
            << what << ": " << said;
    }
}

}  // namespace
}  // namespace murvel
