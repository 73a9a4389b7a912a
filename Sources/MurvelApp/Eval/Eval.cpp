#include "MurvelApp/Eval/Eval.hpp"

#include "MurvelApp/Eval/CompetitiveMode.hpp"

#include <exception>
#include <ostream>

namespace murvel::Eval {

namespace {

// Modes whose experiments this build does not carry yet.
int notInThisBuild(Environment& environment, const char* mode) {
    *environment.err << "murvel: --eval " << mode << " is not available in this build yet.\n";
    environment.err->flush();
    return 1;
}

// Dispatch: the first test that holds decides. Modes keyed on a value are
// recognised only when their flag is followed by a path.
int dispatch(Environment& environment, const Arguments& arguments) {
    const bool json = arguments.has("--json");
    if (arguments.has("--selftest")) return notInThisBuild(environment, "--selftest");
    if (const auto path = arguments.value("--competitive")) return competitive(environment, arguments, *path);
    if (arguments.has("--compare")) return compareRuns(environment, arguments);
    if (const auto path = arguments.value("--sensitivity")) return costSensitivity(environment, *path);
    if (arguments.has("--triage")) return triage(environment, arguments);

    const std::string corpusPath = arguments.value("--corpus").value_or(defaultCorpusPath(environment));
    EvalCorpus corpus;
    try {
        corpus = EvalCorpus::load(corpusPath);
    } catch (const std::exception& error) {
        fail(environment, std::string("Could not load corpus: ") + error.what(), json);
    }
    const auto splitValue = arguments.value("--split");
    std::optional<Split> split;
    if (splitValue == "dev") split = Split::dev;
    if (splitValue == "test") split = Split::test;
    const std::string splitLabel = split ? std::string(splitName(*split)) : "all";
    const std::vector<EvalCase> cases = corpus.casesIn(split);
    if (cases.empty()) {
        fail(environment,
             "Corpus " + corpus.path + " has no cases" + (split ? " in split " + splitLabel : std::string()) + ".",
             json);
    }

    if (arguments.has("--cancel-stress")) return notInThisBuild(environment, "--cancel-stress");
    if (arguments.has("--typing-latency")) return notInThisBuild(environment, "--typing-latency");
    if (const auto path = arguments.value("--boundary")) return boundary(environment, arguments, *path, cases);
    if (const auto path = arguments.value("--rescore"))
        return rescore(environment, arguments, *path, cases, splitLabel);
    if (const auto path = arguments.value("--contamination"))
        return contamination(environment, arguments, *path, corpus);
    return defaultCorpusRun(environment, arguments, corpus, split, splitLabel, cases);
}

}  // namespace

int run(const std::vector<std::string>& argumentList, Environment& environment) {
    try {
        const int code = dispatch(environment, Arguments(argumentList));
        environment.out->flush();
        environment.err->flush();
        return code;
    } catch (const Exit& exit) {
        environment.out->flush();
        environment.err->flush();
        return exit.code;
    }
}

}  // namespace murvel::Eval
