/*
 * Runs Murvel over a private competitive corpus and reports it next to a frozen snapshot of
 * another product's results. Paths are checked first, then the inputs are loaded and validated
 * against each other, and a model is made after that. The cases run in up to two passes, with and
 * without custom instructions, whose results are merged into one artifact. That artifact can be
 * written to disk before the snapshot is scored on the same cases and both are rendered. Problems
 * detected here end in refuse, which prints a message and throws Exit.
 */
#include "MurvelApp/Eval/CompetitiveMode.hpp"

#include "EvalKit/Competitive/CompetitiveReport.hpp"
#include "EvalKit/EvalRunner.hpp"
#include "ScreenText/TesseractRecognizer.hpp"

#include <exception>
#include <filesystem>
#include <ostream>
#include <set>

namespace murvel::Eval {

namespace fs = std::filesystem;

namespace {

// Shared by both passes and the report renderer, so the report is rendered with the options the
// run really used.
constexpr EvalRunner::Options runOptions{true, true, 10000, 42};
const std::string ownStrategy = "as-shipped";

// Being noreturn, it lets callers use an optional right after testing it. Its calls sit outside
// the try blocks, so the catch clauses there can't swallow the Exit.
[[noreturn]] void refuse(Environment& environment, const std::string& message) {
    *environment.err << message << '\n';
    environment.err->flush();
    throw Exit{1};
}

}  // namespace

bool isPrivateCompetitivePath(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return false;
    // The test is on the normalized path text, so the file need not exist yet, as with a --record
    // target. Normalizing first means eval/private/brindlet/../x is judged as eval/private/x and
    // refused.
    std::vector<std::string> components;
    for (const auto& component : absolute.lexically_normal()) components.push_back(component.string());
    // Searches backwards and lets the last "eval" component decide.
    // /a/eval/private/brindlet/run.json passes, while /a/eval/private/brindlet/eval/run.json is
    // refused because its last "eval" is not followed by private/brindlet.
    for (std::size_t i = components.size(); i-- > 0;) {
        if (components[i] != "eval") continue;
        return i + 2 < components.size() && components[i + 1] == "private" && components[i + 2] == "brindlet";
    }
    return false;
}

int competitive(Environment& environment, const Arguments& arguments, const std::string& corpusPath) {
    // Lives in this frame and is borrowed by the lambda, which is enough because the overload
    // called below returns first.
    const ScreenText::TesseractRecognizer tesseract;
    return competitive(environment, arguments, corpusPath,
                       [&tesseract](const fs::path& image) { return tesseract.recognizeFile(image); });
}

int competitive(Environment& environment, const Arguments& arguments, const std::string& corpusPath,
                const CompetitiveCorpus::Recognizer& recognizer) {
    std::ostream& out = *environment.out;
    std::ostream& err = *environment.err;

    const auto snapshotPath = arguments.value("--snapshot");
    if (!snapshotPath) refuse(environment, "--competitive needs --snapshot <private Brindlet snapshot>.");
    // Without --audit, the metadata file is expected beside the corpus.
    const std::string auditPath = arguments.value("--audit").value_or(
        (fs::absolute(corpusPath).parent_path() / "capture-metadata.json").string());
    const auto recordPath = arguments.value("--record");
    const auto reviewPath = arguments.value("--blind-review");
    // Inputs and the --record output go through the same check before anything is read. Options
    // not given are empty and skipped.
    for (const auto& path : {std::optional<std::string>(corpusPath), snapshotPath,
                             std::optional<std::string>(auditPath), recordPath, reviewPath}) {
        if (path && !isPrivateCompetitivePath(*path)) {
            refuse(environment,
                   "Competitive benchmark data must live under eval/private/brindlet; refused " + *path + ".");
        }
    }

    // Declared as optionals outside the try block because they are filled inside it and needed
    // until the report.
    std::optional<CompetitiveCorpus> corpus;
    std::optional<CompetitiveAudit> audit;
    std::optional<CompetitiveSnapshot> snapshot;
    std::optional<CompetitiveMurvelProfile> profile;
    std::vector<EvalCase> cases;
    try {
        corpus = CompetitiveCorpus::load(corpusPath, true);
        audit = CompetitiveAudit::load(auditPath);
        snapshot = CompetitiveSnapshot::load(*snapshotPath);
        // Validation comes before the profile is matched and images are recognized, so mismatched
        // inputs are refused without that work.
        snapshot->validate(*corpus, *audit);
        profile = CompetitiveMurvelProfile::matching(*audit, std::nullopt);
        cases = corpus->materializeCases(recognizer);
    } catch (const std::exception& error) {
        refuse(environment, std::string("Could not load private competitive benchmark: ") + error.what());
    }

    const std::unique_ptr<LiveModel> model = environment.makeModel(profile->model, modelsDirectory(environment));

    RunMeta meta;
    meta.startedAt = environment.now();
    meta.model = ModelMeta{profile->model.id, profile->model.displayName, profile->model.isBaseModel};
    meta.id = runID(meta.model, meta.startedAt);
    std::tie(meta.gitSha, meta.gitDirty) = gitDescription();
    meta.host = HostMeta::current();
    // Describes the whole corpus; both passes share this record although each runs a subset of the
    // cases.
    meta.corpus = CorpusMeta{"private competitive corpus", corpus->sha256, static_cast<int>(corpus->version), "test",
                             static_cast<int>(cases.size())};
    meta.promptCacheResetPerCase = true;

    out << "Running private competitive benchmark: " << cases.size() << " cases against frozen Brindlet "
        << audit->product.version << " build " << audit->product.build << ".\n";
    out.flush();

    // Holds scenario ids, which are compared with case ids below to choose the pass.
    std::set<std::string> withInstructions;
    for (const auto& s : corpus->scenarios) {
        if (s.sources.customInstructions) withInstructions.insert(s.id);
    }
    const EvalRunner::Progress progress = [&err](const std::string&, int done, int total) {
        // Reports each fifth case and the last: a pass of 12 shows 5, 10 and 12. The carriage
        // return rewrites the same terminal line.
        if (done % 5 != 0 && done != total) return;
        err << "\r  Murvel: " << done << "/" << total << "      ";
        err.flush();
    };
    // The scenarios that allow custom instructions run with the audited
    // persona and per-application instructions, the others without; the two
    // results are joined case by case in pass order.
    std::vector<StrategyResult> results;
    std::optional<RunArtifact> base;
    for (const bool instructions : {true, false}) {
        std::vector<EvalCase> subset;
        for (const auto& c : cases) {
            // The set count is 1 or 0, so each case lands in exactly one of the two passes.
            if ((withInstructions.count(c.id) == 1) == instructions) subset.push_back(c);
        }
        // When all cases fall on one side, the other pass is skipped and contributes no result.
        if (subset.empty()) continue;
        RunArtifact artifact = EvalRunner::run(subset, {profile->strategy(instructions, ownStrategy)},
                                               model->generator(), meta, runOptions, progress);
        // The results are copied out before the artifact may be moved into base on the next line.
        for (const auto& result : artifact.strategies) results.push_back(result);
        // The first pass that ran supplies the artifact that later carries the merged result.
        if (!base) base = std::move(artifact);
    }
    err << "\r";
    err.flush();
    // Without a base no pass ran, and the empty result leads to the refusal below. Past that
    // check, base is known to hold a value.
    const std::optional<StrategyResult> merged = base ? EvalRunner::merge(results) : std::nullopt;
    if (!merged) refuse(environment, "The competitive corpus produced no Murvel cases.");

    RunArtifact current = std::move(*base);
    // Replaces the first pass's partial result with the merged one. Its comparisons go too, since
    // they were made for that pass alone.
    current.strategies = {*merged};
    current.comparisons.clear();
    // Written before the comparison starts, so a failure there doesn't lose the finished run.
    if (recordPath) {
        try {
            current.write(*recordPath);
        } catch (const std::exception& error) {
            refuse(environment, std::string("Could not write private Murvel competitive run: ") + error.what());
        }
    }

    RunArtifact competitor;
    std::optional<CompetitiveBlindReview> review;
    try {
        // Scored on the very cases Murvel ran, so both sides are measured against the same
        // material.
        competitor = snapshot->scoredArtifact(*corpus, *audit, cases);
        if (reviewPath) review = CompetitiveBlindReview::load(*reviewPath);
    } catch (const std::exception& error) {
        refuse(environment, std::string("Could not compare competitive artifacts: ") + error.what());
    }

    out << CompetitiveReportRenderer::render(*corpus, current, ownStrategy, *snapshot, *audit, *profile, competitor,
                                             review, runOptions)
        << '\n';
    out.flush();
    return 0;
}

}  // namespace murvel::Eval
