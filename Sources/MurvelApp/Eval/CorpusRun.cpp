/*
 * Runs the given cases through the selected strategies against one text generator, either a live
 * model or a recorded run, then stores, prints and optionally gates the result. Control moves in a
 * fixed order: strategies and flag values are checked, the baseline is read, the generator is set
 * up, the cases run, the artifact is written, the report is printed and the gate is judged. Most
 * bad input leaves through fail(), which throws, so later steps can rely on the earlier checks.
 * The exit code is 0 only when the run finished, a requested recording was written and a requested
 * gate passed.
 */
#include "MurvelApp/Eval/Eval.hpp"

#include "EvalKit/EvalRunner.hpp"
#include "EvalKit/ReplayGenerator.hpp"
#include "EvalKit/Reports/GateEvaluator.hpp"
#include "EvalKit/Reports/GateFloors.hpp"
#include "EvalKit/Reports/ReportRenderer.hpp"
#include "EvalKit/StrategyCatalog.hpp"
#include "MurvelCore/ModelCatalog.hpp"

#include <chrono>
#include <cmath>
#include <ostream>

namespace murvel::Eval {

namespace {

// The run and the gate evaluation both receive these options, so a change here affects both.
constexpr EvalRunner::Options runOptions{true, true, 10000, 42};

// Carries no data. The progress callback throws it to get out of EvalRunner::run, and it is caught
// right around that call because run() in Eval.cpp handles only Exit.
struct Interrupted {};

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Rounds to whole seconds before splitting, so 59.6 prints as "1m00s" and never as "60s". Negative
// input counts as 0, and minutes are not carried into hours: 3725 gives "62m05s".
std::string duration(double seconds) {
    const auto whole = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    if (whole < 60) return std::to_string(whole) + "s";
    const long long minutes = whole / 60, rest = whole % 60;
    return std::to_string(minutes) + "m" + (rest < 10 ? "0" : "") + std::to_string(rest) + "s";
}

// The selected strategies again, built for the model the run really uses, so
// the as-shipped strategies get its template, stop strings and gate.
std::vector<EvalStrategy> builtFor(const std::vector<EvalStrategy>& selected, const std::optional<ModelChoice>& model) {
    // A replayed recording may name a model the catalogue does not know; the strategies then stay
    // as selected.
    if (!model) return selected;
    const auto catalogue = StrategyCatalog::all(model);
    std::vector<EvalStrategy> built;
    for (const auto& strategy : selected) {
        // Points into `catalogue`, which outlives the loop. A strategy without a namesake there is
        // kept unchanged, so the number and order of the selection survive.
        const EvalStrategy* rebuilt = nullptr;
        for (const auto& candidate : catalogue) {
            if (candidate.name == strategy.name) rebuilt = &candidate;
        }
        built.push_back(rebuilt ? *rebuilt : strategy);
    }
    return built;
}

// A value flag given without a value would silently skip its step.
void requireValue(Environment& environment, const Arguments& arguments, const std::string& flag,
                  const std::string& what, bool json) {
    if (arguments.has(flag) && !arguments.value(flag)) fail(environment, flag + " needs " + what + ".", json);
}

}  // namespace

// The cases arrive already filtered by split; only the label is used here, for the run's metadata
// and the replay.
int defaultCorpusRun(Environment& environment, const Arguments& arguments, const EvalCorpus& corpus,
                     const std::optional<Split>&, const std::string& splitLabel, const std::vector<EvalCase>& cases) {
    std::ostream& out = *environment.out;
    std::ostream& err = *environment.err;
    const bool json = arguments.has("--json");

    std::vector<EvalStrategy> strategies = selectedStrategies(arguments);
    // selectedStrategies drops names it does not find, so a misspelt name beside a good one does
    // not stop the run; only a selection without a single match is refused.
    if (strategies.empty()) {
        std::vector<std::string> names;
        for (const auto& strategy : EvalStrategy::standard()) names.push_back(strategy.name);
        // These names are written out by hand beside the standard ones, so this list needs
        // updating when the strategies it names change.
        for (const char* name : {"base", "gemma4-it-assembled", "gemma4-base-assembled", "gemma4-base-raw"}) {
            names.emplace_back(name);
        }
        fail(environment, "No strategies matched --strategy. Available: " + joined(names), json);
    }
    if (EvalStrategy::mixesModels(strategies)) {
        fail(environment,
             "A run has one generator and one set of weights. Strategies that name different models, or mix an "
             "explicit model with the RAM-tier default, cannot share a run. Gemma base assembled+raw may run "
             "together; `as-shipped` cannot share a run with them.",
             json);
    }
    requireValue(environment, arguments, "--gate", "the path of a baseline run file", json);
    requireValue(environment, arguments, "--floors", "the path of a floors file", json);
    requireValue(environment, arguments, "--record", "the path to write the run file to", json);
    // Floors are loaded and applied only together with a baseline; alone the flag would have no
    // effect.
    if (arguments.value("--floors") && !arguments.value("--gate")) {
        fail(environment, "--floors needs --gate and a baseline run file.", json);
    }

    // The baseline is read before anything is recorded, so `--record X --gate X`
    // gates against the old run, never against the run itself; a bad baseline
    // fails before a long live run.
    std::optional<RunArtifact> baseline;
    std::optional<GateFloors> floors;
    if (const auto gatePath = arguments.value("--gate")) {
        try {
            baseline = RunArtifact::load(*gatePath);
            if (const auto floorsPath = arguments.value("--floors")) floors = GateFloors::load(*floorsPath);
        } catch (const std::exception& error) {
            // This goes to standard error even with --json, whereas fail() would print a JSON
            // object on standard output.
            err << "Could not read baseline or floors: " << error.what() << '\n';
            err.flush();
            return 1;
        }
    }

    // One of these two owns the generator and `generator` merely borrows it, so both are declared
    // out here to live until the run is over.
    std::unique_ptr<LiveModel> live;
    std::optional<ReplayGenerator> replay;
    TextGenerator* generator = nullptr;
    ModelMeta modelMeta;
    const bool isLive = !arguments.value("--replay");
    if (const auto replayPath = arguments.value("--replay")) {
        try {
            const RunArtifact recorded = RunArtifact::load(*replayPath);
            // A recording that is rejected here by an exception ends in the same message as one
            // that cannot be read.
            replay.emplace(recorded, corpus.sha256, splitLabel, std::nullopt);
            modelMeta = recorded.run.model;
        } catch (const std::exception& error) {
            fail(environment, "Could not replay " + *replayPath + ": " + error.what(), json);
        }
        strategies = builtFor(strategies, ModelCatalog::choice(modelMeta.id));
        generator = &*replay;
    } else {
        // The order matters: modelChoice may take the model from the selected strategies, and the
        // rebuild needs its answer.
        const ModelChoice choice = modelChoice(environment, strategies, json);
        strategies = builtFor(strategies, choice);
        live = environment.makeModel(choice, modelsDirectory(environment));
        live->observeDownloads([&err](double fraction) {
            // NaN would pass through clamp, and converting it to int is undefined. A usable
            // fraction such as 0.456 shows as 46%.
            if (!std::isfinite(fraction)) return;
            const double percent = std::round(std::clamp(fraction, 0.0, 1.0) * 100);
            err << "\r  downloading " << static_cast<int>(percent) << "%   ";
            err.flush();
        });
        generator = &live->generator();
        modelMeta = ModelMeta{choice.id, choice.displayName, choice.isBaseModel};
    }

    std::vector<std::string> names;
    for (const auto& strategy : strategies) names.push_back(strategy.name);
    if (!json) {
        out << "Running " << cases.size() << " cases \u00d7 " << strategies.size() << " "
            << (strategies.size() == 1 ? "strategy" : "strategies") << " (" << joined(names) << ")\n\n";
        out.flush();
    }

    RunMeta meta;
    const auto [sha, dirty] = gitDescription();
    // One clock reading serves both the start time and the id, so the two cannot disagree.
    meta.startedAt = environment.now();
    meta.id = runID(modelMeta, meta.startedAt);
    meta.gitSha = sha;
    meta.gitDirty = dirty;
    meta.host = HostMeta::current();
    meta.model = modelMeta;
    meta.corpus = CorpusMeta{corpus.path, corpus.sha256, corpus.version, splitLabel, static_cast<int>(cases.size())};
    meta.promptCacheResetPerCase = true;

    const auto started = std::chrono::steady_clock::now();
    // Work is counted in pairs of case and strategy: 50 cases with 2 strategies make 100.
    const double totalWork = static_cast<double>(cases.size() * strategies.size());
    std::size_t strategiesFinished = 0;
    std::string current;
    EvalRunner::Progress progress = [&](const std::string& name, int done, int total) {
        // Tested before the --json return, so that a silent run can be interrupted too.
        if (environment.interrupted && environment.interrupted->load()) throw Interrupted{};
        if (json) return;
        // A new name means the previous strategy is done, which relies on strategies being
        // reported one after another. The first name only fills `current`.
        if (name != current) {
            if (!current.empty()) ++strategiesFinished;
            current = name;
        }
        // Prints at every tenth case and at the last one, so 25 cases show 10, 20 and 25.
        if (done % 10 != 0 && done != total) return;
        std::string line = "\r  " + name + ": " + std::to_string(done) + "/" + std::to_string(total);
        if (isLive) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // With 50 cases and 2 strategies, case 10 of the second strategy gives 60 of 100 done.
            // After 120 seconds that is 2 seconds each, so the 40 remaining show as "~1m20s left".
            // The test for more than 0 below avoids a division by zero.
            const double finished = static_cast<double>(strategiesFinished * cases.size()) + done;
            line += "  " + duration(elapsed) + " elapsed";
            if (finished > 0) line += ", ~" + duration(elapsed / finished * (totalWork - finished)) + " left";
        }
        err << line << "      ";
        err.flush();
    };

    RunArtifact artifact;
    try {
        artifact = EvalRunner::run(cases, strategies, *generator, meta, runOptions, progress);
    } catch (const Interrupted&) {
        err << "\r" << std::string(48, ' ') << "\rInterrupted: the run was stopped and nothing was recorded.\n";
        err.flush();
        return 1;
    }
    if (!json) {
        // Blanks out the progress line and returns to its start, so the report does not begin
        // behind leftover text.
        err << "\r" << std::string(48, ' ') << "\r";
        err.flush();
    }

    // A run asked to be recorded and not recorded has failed, whatever it scored.
    bool recordFailed = false;
    if (const auto recordPath = arguments.value("--record")) {
        try {
            artifact.write(*recordPath);
            if (!json) out << "Recorded run \u2192 " << *recordPath << "\n\n";
        } catch (const std::exception& error) {
            // A failed write does not return at once: the report and the gate still appear, so the
            // results of a long run are not lost, and only the exit code changes.
            err << "Could not write " << *recordPath << ": " << error.what() << '\n';
            err.flush();
            recordFailed = true;
        }
    }

    if (json) {
        out << artifact.encoded() << '\n';
    } else {
        out << ReportRenderer::scoreboard(artifact, corpus.domains()) << '\n';
        if (arguments.has("--verbose")) {
            // The refusal below throws, which also skips the gate. Flushing first keeps the
            // scoreboard ahead of the refusal text; the recording has already been attempted by
            // then.
            out.flush();
            refuseHeldOutAnalysis(environment, artifact, arguments, "--verbose");
            out << '\n' << ReportRenderer::triage(artifact, names.front(), 20) << '\n';
        }
    }
    out.flush();

    if (baseline) {
        const auto result = GateEvaluator::evaluate(artifact, *baseline, std::nullopt, floors, runOptions);
        out << "\nGate vs " << *arguments.value("--gate");
        if (floors) out << " with floors from " << *arguments.value("--floors");
        out << ":\n" << result.render() << '\n';
        out.flush();
        // A passed gate still gives 1 when the recording could not be written.
        return result.passed() && !recordFailed ? 0 : 1;
    }
    return recordFailed ? 1 : 0;
}

}  // namespace murvel::Eval
