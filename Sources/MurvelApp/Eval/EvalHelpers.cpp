/*
 * Gives the modes their common services: ending with an error, choosing model and strategies,
 * describing the git checkout, naming runs, locating folders and reading counts. Switches, memory
 * size and output streams come through Environment, but git runs as a child process and the file
 * system is asked directly. Refusals throw Exit instead of returning, so callers need no check
 * afterwards. Git details and paths fall back to a default instead of failing.
 */
#include "MurvelApp/Eval/Eval.hpp"

#include "EvalKit/StrategyCatalog.hpp"
#include "ModelRuntime/ModelsDirectory.hpp"
#include "MurvelCore/ModelCatalog.hpp"

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <set>
#include <system_error>
#include "MurvelBase/Switches.hpp"

namespace murvel::Eval {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Lets the JSON serialiser do the check: dump() throws on a string that is not valid UTF-8.
bool isValidUtf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// git with separate arguments through /usr/bin/env, no shell; nothing when it
// cannot start, fails or prints something that is not UTF-8.
std::optional<std::string> git(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return std::nullopt;
    std::vector<std::string> argv{"/usr/bin/env", "git"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // These pointers refer to the strings in `argv`, which must not change from here on. execv
    // needs the closing null pointer.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        // Standard output goes into the pipe, while git's own error messages are discarded and do
        // not reach the user's terminal.
        dup2(pipeFds[1], STDOUT_FILENO);
        if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), STDERR_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execv(cargv[0], cargv.data());
        // Reached only when execv fails. _exit skips flushing the stream buffers copied from the
        // parent, which would print their contents twice; the code 127 makes the parent return
        // nothing.
        _exit(127);
    }
    // While the parent holds the write end open, the read loop below would never see the end of
    // the output.
    close(pipeFds[1]);
    std::string output;
    std::array<char, 4096> buffer;
    for (;;) {
        // The output is drained before waitpid, since a child that fills the pipe blocks until
        // someone reads and would never exit.
        const ssize_t n = read(pipeFds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Success with no output gives an empty string, not nothing; gitDescription relies on that to
    // recognise a tree without changes.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !isValidUtf8(output)) return std::nullopt;
    return trimmed(output);
}

}  // namespace

void fail(Environment& environment, const std::string& message, bool json) {
    if (json) {
        try {
            std::string line = nlohmann::json{{"error", message}}.dump();
            // The reference serialiser escapes every forward slash; keep its form.
            std::string escaped;
            for (char c : line) {
                // The result is still the same JSON value: "a/b" becomes "a\/b", and parsers read
                // both alike.
                if (c == '/') escaped += '\\';
                escaped += c;
            }
            *environment.out << escaped << '\n';
            environment.out->flush();
            // Exit is not a JSON exception, so it passes the handler below and leaves the
            // function.
            throw Exit{1};
        } catch (const nlohmann::json::exception&) {
            // Text that cannot be serialised goes to standard error instead.
        }
    }
    *environment.err << message << '\n';
    environment.err->flush();
    throw Exit{1};
}

ModelChoice modelChoice(Environment& environment, const std::vector<EvalStrategy>& strategies, bool json) {
    // Precedence runs from the pinned model through the environment switch and a strategy's own
    // model to the default for this machine's memory. The switch therefore overrides a model that
    // a strategy names.
    if (environment.pinnedModel) return *environment.pinnedModel;
    if (const auto id = environment.switchText(Switches::Switch::modelID)) {
        if (auto choice = ModelCatalog::choice(*id)) return *choice;
        // What the user can do from here: the run needs a catalogued model or a recording.
        fail(environment,
             "MURVEL_MODEL_ID '" + *id + "' is not in the model catalog. An uncatalogued " +
                 "override has no family, BOS flag, prompt template, or size, so --eval cannot run it. Unset " +
                 "MURVEL_MODEL_ID to run " + ModelCatalog::defaultChoice(environment.physicalMemoryBytes()).id +
                 " (the default for this machine's memory), set it to another catalogue model, or score a "
                 "recorded run with no model: --replay FILE (eval/runs/ holds recordings of the shipped test model).",
             json);
    }
    // defaultCorpusRun refuses mixed selections before calling this, so there the first named
    // model stands for the whole run.
    for (const auto& strategy : strategies) {
        if (strategy.model) return *strategy.model;
    }
    return ModelCatalog::defaultChoice(environment.physicalMemoryBytes());
}

std::pair<std::string, bool> gitDescription() {
    const auto sha = git({"rev-parse", "--short", "HEAD"});
    const auto status = git({"status", "--porcelain"});
    // When git gives no usable answer the result is "unknown" and false, so a run outside a
    // checkout still works.
    return {sha && !sha->empty() ? *sha : "unknown", status && !status->empty()};
}

std::string runID(const ModelMeta& model, std::chrono::sys_seconds startedAt) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(startedAt);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    // Keeps the last non-empty piece of the id between slashes: "a/b" and "a/b/" both give "b". An
    // id made only of slashes has no such piece and is used whole.
    std::string last;
    std::size_t start = 0;
    while (start <= model.id.size()) {
        const auto slash = model.id.find('/', start);
        const auto piece = model.id.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty()) last = piece;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return std::string(stamp) + "-" + (last.empty() ? model.id : last);
}

void refuseHeldOutAnalysis(Environment& environment, const RunArtifact& artifact, const Arguments& arguments,
                           const std::string& what) {
    // "all" holds the test split's cases too, so it is sealed like "test".
    const std::string& split = artifact.run.corpus.split;
    // The split stored in the artifact decides, not --split on the command line, so a recording
    // stays sealed however it is opened later.
    if ((split != "test" && split != "all") || arguments.has("--allow-test-split")) return;
    *environment.err << what << " reads individual held-out cases, and the test split is sealed against "
                     << "tuning. Record a dev-split run (`scripts/run --eval --record dev-run.json`, --split dev) "
                     << "and triage that. Auditing the corpus itself? Pass --allow-test-split.\n";
    environment.err->flush();
    throw Exit{1};
}

std::string defaultCorpusPath(Environment& environment) {
    // A path from the switch is taken without checking that it exists. Otherwise the working
    // directory is tried before its parent, and if neither has the file, the first path is
    // returned for the loader to report.
    if (const auto path = environment.switchText(Switches::Switch::evalCorpus)) return *path;
    std::error_code error;
    if (std::filesystem::exists("eval/corpus.json", error)) return "eval/corpus.json";
    if (std::filesystem::exists("../eval/corpus.json", error)) return "../eval/corpus.json";
    return "eval/corpus.json";
}

std::vector<EvalStrategy> selectedStrategies(const Arguments& arguments) {
    const auto names = arguments.values("--strategy");
    if (!names.empty()) {
        const std::set<std::string> wanted(names.begin(), names.end());
        std::vector<EvalStrategy> chosen;
        std::set<std::string> taken;
        // The result follows catalogue order, not the order on the command line, and repeated
        // names count once. The order matters to defaultCorpusRun, which triages only the first
        // strategy.
        for (const auto& strategy : StrategyCatalog::all()) {
            if (wanted.count(strategy.name) && taken.insert(strategy.name).second) chosen.push_back(strategy);
        }
        return chosen;
    }
    if (arguments.value("--replay")) return StrategyCatalog::replayable();
    return EvalStrategy::standard();
}

std::filesystem::path modelsDirectory(Environment&) {
    const auto folder = ModelsDirectory::defaultLocation();
    std::error_code ignored;
    // An error here is ignored and the path returned regardless, so a folder that cannot be
    // created shows up only when something uses it.
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

std::int64_t countFlag(Environment& environment, const Arguments& arguments, const std::string& flag,
                       std::int64_t fallback) {
    if (!arguments.has(flag)) return fallback;
    const auto text = arguments.value(flag);
    const auto value = text ? parseInteger(*text) : std::nullopt;
    // A missing value, text that is no integer and a negative number share this message. fail()
    // does not return, so `value` is set on the next line.
    if (!value || *value < 0) fail(environment, flag + " needs a whole number of 0 or more.", arguments.has("--json"));
    return *value;
}

}  // namespace murvel::Eval
