/*
 * Turns the argument list into one mode of the harness and an exit code. run() first lets
 * Arguments refuse a malformed list, then dispatch() tests the mode flags in a fixed order. Modes
 * tested before the corpus load are not handed that corpus, while those after it share one loaded
 * corpus and one selection of cases. Failures inside a mode arrive as a thrown Exit, which run()
 * converts to its code after flushing both streams.
 */
#include "MurvelApp/Eval/Eval.hpp"

#include "MurvelApp/Eval/CompetitiveMode.hpp"
#include "MurvelApp/LaunchArguments.hpp"
#include "ModelRuntime/ModelSelection.hpp"

#include <exception>
#include <ostream>

namespace murvel::Eval {

namespace {

// A budget that does not parse would silently become the default one.
std::optional<double> warmCeiling(Environment& environment, const Arguments& arguments) {
    const std::string flag = "--max-warm-p95-ms";
    if (!arguments.has(flag)) return std::nullopt;
    const auto text = arguments.value(flag);
    // A missing value and an unreadable one both end the run, so an empty result can only mean
    // that the flag was absent.
    const auto value = text ? parseFiniteNumber(*text) : std::nullopt;
    if (!value) fail(environment, flag + " needs a number of milliseconds.", false);
    return value;
}

// Dispatch: the first test that holds decides. Modes keyed on a value are
// recognised only when their flag is followed by a path.
int dispatch(Environment& environment, const Arguments& arguments) {
    const bool json = arguments.has("--json");
    // A pinned model makes modelChoice ignore the environment switch, so the switch is not checked
    // either.
    if (!environment.pinnedModel) {
        if (const auto refusal = ModelSelection::pinRefusal(environment.switchText(Switches::Switch::modelID)))
            fail(environment, *refusal, json);
    }
    if (arguments.has("--selftest")) return selfTest(environment);
    // refusal() has already turned away value flags without a value, so the tests of this kind
    // fall through only when their flag is absent.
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
    // An absent flag equals neither text and leaves `split` empty, which gives the label "all".
    // Other values were refused before dispatch.
    if (splitValue == "dev") split = Split::dev;
    if (splitValue == "test") split = Split::test;
    const std::string splitLabel = split ? std::string(splitName(*split)) : "all";
    const std::vector<EvalCase> cases = corpus.casesIn(split);
    if (cases.empty()) {
        fail(environment,
             "Corpus " + corpus.path + " has no cases" + (split ? " in split " + splitLabel : std::string()) + ".",
             json);
    }

    if (arguments.has("--cancel-stress")) {
        return cancelStress(environment, cases, countFlag(environment, arguments, "--iterations", 400));
    }
    if (arguments.has("--typing-latency")) {
        const auto caseLimit = countFlag(environment, arguments, "--cases", 20);
        const auto keystrokes = countFlag(environment, arguments, "--keystrokes", 10);
        return typingLatency(environment, cases, caseLimit, keystrokes, warmCeiling(environment, arguments),
                             arguments.has("--verbose"));
    }
    if (const auto path = arguments.value("--boundary")) return boundary(environment, arguments, *path, cases);
    if (const auto path = arguments.value("--rescore"))
        return rescore(environment, arguments, *path, cases, splitLabel);
    // This mode receives the whole corpus instead of the filtered cases, yet a split without cases
    // has already been refused above.
    if (const auto path = arguments.value("--contamination"))
        return contamination(environment, arguments, *path, corpus);
    return defaultCorpusRun(environment, arguments, corpus, split, splitLabel, cases);
}

}  // namespace

int run(const std::vector<std::string>& argumentList, Environment& environment) {
    const Arguments arguments(argumentList);
    // A mistyped flag would otherwise fall through to a live run of the whole corpus.
    if (const auto refusal = arguments.refusal()) {
        const std::string message = "murvel: " + *refusal + "\n\n" + LaunchArguments::usage + "\n";
        environment.err->write(message.data(), static_cast<std::streamsize>(message.size()));
        environment.err->flush();
        // 2 marks a command line that cannot be run, as distinct from the 1 that fail() throws.
        return 2;
    }
    try {
        const int code = dispatch(environment, arguments);
        environment.out->flush();
        environment.err->flush();
        return code;
    } catch (const Exit& exit) {
        // Only Exit is handled; another exception leaving a mode passes on to the caller without
        // these flushes.
        environment.out->flush();
        environment.err->flush();
        return exit.code;
    }
}

}  // namespace murvel::Eval
