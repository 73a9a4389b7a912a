/*
 * Compares recorded runs with one another, or scores one recorded run again against the current
 * corpus cases. Both paths use the same analysis options and report failures as a message and
 * status 1. rescore loads the file, recomputes in memory, prints a before-and-after table, and
 * only then writes back to the same path, unless --dry-run is given.
 */
#include "MurvelApp/Eval/Eval.hpp"

#include "EvalKit/EvalRunner.hpp"
#include "EvalKit/Reports/ArtifactCompare.hpp"
#include "EvalKit/Reports/ReportRenderer.hpp"

#include <cstdio>
#include <ostream>

namespace murvel::Eval {

namespace {
// Shared by both commands, so their analyses run under the same settings.
constexpr EvalRunner::Options analysisOptions{true, true, 10000, 42};
}  // namespace

int compareRuns(Environment& environment, const Arguments& arguments) {
    try {
        std::vector<ArtifactCompare::Spec> specs;
        // Specs are parsed before the comparison starts, so a malformed one ends the command with
        // nothing on the output stream.
        for (const auto& raw : arguments.compareSpecs()) specs.push_back(ArtifactCompare::Spec::parse(raw));
        const auto result = ArtifactCompare::run(specs, analysisOptions);
        *environment.out << ReportRenderer::crossArtifact(result) << '\n';
        environment.out->flush();
        return 0;
    } catch (const std::exception& error) {
        *environment.err << error.what() << '\n';
        environment.err->flush();
        return 1;
    }
}

int rescore(Environment& environment, const Arguments& arguments, const std::string& path,
            const std::vector<EvalCase>& cases, const std::string& splitLabel) {
    std::ostream& out = *environment.out;
    // Returns the status as well as printing, so each catch block can return its result directly.
    auto failed = [&](const std::exception& error) {
        *environment.err << "Could not re-score " << path << ": " << error.what() << '\n';
        environment.err->flush();
        return 1;
    };
    RunArtifact artifact;
    try {
        artifact = RunArtifact::load(path);
    } catch (const std::exception& error) {
        return failed(error);
    }
    // The file on disk is untouched at this point, which is what lets --dry-run stop after the
    // table.
    const auto summaries = artifact.rescore(cases, analysisOptions);
    out << "Re-scored " << path << " against " << cases.size() << " corpus cases (split=" << splitLabel << "):\n\n";
    for (const auto& summary : summaries) {
        // snprintf cuts at the buffer size instead of overrunning it. The strategy name, whose
        // length is not bounded, is kept out of this buffer.
        char line[256];
        std::snprintf(line, sizeof line, "%4d cases  saved/case %.3f \u2192 %.3f  (%+.3f)", summary.cases,
                      summary.savedBefore, summary.savedAfter, summary.delta());
        std::string name = summary.strategy;
        // Left-aligned in 24 columns of characters, as the format's %-24@ pads.
        std::size_t characters = 0;
        // Skips UTF-8 continuation bytes: "café" has 5 bytes but counts as 4 characters, so it
        // gets 20 spaces.
        for (unsigned char c : name) characters += (c & 0xC0) != 0x80;
        if (characters < 24) name.append(24 - characters, ' ');
        out << "  " << name << ' ' << line;
        if (summary.unmatched > 0) out << "   " << summary.unmatched << " unmatched, left as recorded";
        out << '\n';
    }
    if (arguments.has("--dry-run")) {
        out << "\n  --dry-run: nothing written\n";
        out.flush();
        return 0;
    }
    try {
        // Written to a temporary file and renamed, so a failed write leaves the input as it was.
        artifact.write(path);
    } catch (const std::exception& error) {
        // Flushes the table first, as the error message has already to follow it on another
        // stream.
        out.flush();
        return failed(error);
    }
    out << "\n  wrote " << path << '\n';
    out.flush();
    return 0;
}

}  // namespace murvel::Eval
