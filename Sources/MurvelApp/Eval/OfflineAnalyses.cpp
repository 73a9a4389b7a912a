/*
 * Prints reports computed from one recorded run file, without making a model. Each analysis loads
 * the artifact, applies its refusals, and hands the data to ReportRenderer, whose text goes out
 * through printed(). Problems found by the helpers here are written to the error stream and then
 * thrown as Exit{1}, so an analysis continues only with a readable run and a strategy that the run
 * holds.
 */
#include "MurvelApp/Eval/Eval.hpp"

#include "EvalKit/Reports/ReportRenderer.hpp"

#include <ostream>

namespace murvel::Eval {

namespace {

// The common read of the one-file analyses; their errors are never JSON.
RunArtifact loadRun(Environment& environment, const std::string& path) {
    // Turns a load error into a message and an Exit, so callers need no error path of their own.
    try {
        return RunArtifact::load(path);
    } catch (const std::exception& error) {
        *environment.err << "Could not read run artifact at " << path << ": " << error.what() << '\n';
        environment.err->flush();
        throw Exit{1};
    }
}

// A report of another strategy than the one asked for would read as the answer.
void refuseUnknownStrategy(Environment& environment, const RunArtifact& artifact, const Arguments& arguments,
                           const std::string& path) {
    const auto name = arguments.value("--strategy");
    // Without --strategy there is nothing to refuse, and the renderer receives an empty option.
    if (!name || artifact.strategy(*name)) return;
    std::string held;
    // Strategies named a and b become "a, b"; a run with none leaves this empty, and the message
    // then ends with a full stop instead of a list.
    for (const auto& strategy : artifact.strategies) held += (held.empty() ? "" : ", ") + strategy.name;
    *environment.err << "The run file " << path << " holds no strategy named \u201c" << *name << "\u201d"
                     << (held.empty() ? std::string(".") : " (it holds: " + held + ").") << '\n';
    environment.err->flush();
    throw Exit{1};
}

// Returns the success status, so an analysis can end with this call.
int printed(Environment& environment, const std::string& report) {
    *environment.out << report << '\n';
    environment.out->flush();
    return 0;
}

}  // namespace

int costSensitivity(Environment& environment, const std::string& path) {
    // Loaded before the heading is printed, so an unreadable file leaves the output stream empty.
    const RunArtifact artifact = loadRun(environment, path);
    *environment.out << "Murvel cost sensitivity \u2014 " << artifact.run.model.display << "  ["
                     << artifact.run.corpus.caseCount << " cases, split=" << artifact.run.corpus.split << "]\n\n";
    return printed(environment, ReportRenderer::sensitivityBlock(artifact, 10000));
}

int triage(Environment& environment, const Arguments& arguments) {
    // --triage may come without a value, in which case the path given to --replay is used. With
    // neither, the status is returned rather than thrown.
    auto path = arguments.value("--triage");
    if (!path) path = arguments.value("--replay");
    if (!path) {
        *environment.err << "--triage needs the path to a recorded run.\n";
        environment.err->flush();
        return 1;
    }
    const RunArtifact artifact = loadRun(environment, *path);
    // The strategy is checked before the held-out rule, so a mistyped name is reported first.
    refuseUnknownStrategy(environment, artifact, arguments, *path);
    refuseHeldOutAnalysis(environment, artifact, arguments, "--triage");
    return printed(environment, ReportRenderer::triage(artifact, arguments.value("--strategy"), 20));
}

int boundary(Environment& environment, const Arguments& arguments, const std::string& path,
             const std::vector<EvalCase>& cases) {
    const RunArtifact artifact = loadRun(environment, path);
    refuseUnknownStrategy(environment, artifact, arguments, path);
    refuseHeldOutAnalysis(environment, artifact, arguments, "--boundary");
    // The cases come from the caller because the report is built from them together with the
    // recorded run.
    return printed(environment, ReportRenderer::boundary(artifact, cases, arguments.value("--strategy")));
}

int contamination(Environment& environment, const Arguments& arguments, const std::string& path,
                  const EvalCorpus& corpus) {
    // This report is given the documents of the corpus, not its cases.
    const RunArtifact artifact = loadRun(environment, path);
    refuseUnknownStrategy(environment, artifact, arguments, path);
    return printed(environment,
                   ReportRenderer::contamination(artifact, corpus.documents, arguments.value("--strategy")));
}

}  // namespace murvel::Eval
