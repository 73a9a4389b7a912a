/*
 * Runs a scripted generator over the dev split of the corpus and compares four rendered reports
 * with stored text files. The answers depend only on the call number and the timings are zeroed,
 * so the same corpus gives the same text. With the update variable set, the same path writes the
 * files instead of comparing them. A second run at the end checks that the scoreboard is
 * repeatable.
 */
#include "EvalKit/EvalCorpus.hpp"
#include "EvalKit/EvalRunner.hpp"
#include "EvalKit/Reports/ReportRenderer.hpp"
#include "EvalKit/ScriptedGenerator.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace murvel {
namespace {

// Every report over one run of the scripted generator on eval/corpus.json.
// Regenerate with
//   MURVEL_UPDATE_GOLDENS=1 build-dev/bin/EvalKitTests --gtest_filter='ReportGolden.*'
const std::string goldenFolder = std::string(MURVEL_FIXTURES_DIR) + "/eval/reports/";

RunArtifact scriptedRun(const EvalCorpus& corpus) {
    const std::vector<EvalCase> cases = corpus.casesIn(Split::dev);
    ScriptedGenerator generator(true, nullptr, [](const GenerationRequest&, int call) {
        // The call number picks an answer in rotation: call 7 gives 7 % 6 = 1, "and then". The
        // list also holds an empty answer and one that starts with a newline.
        static const char* answers[] = {" the", "and then", "Thank you", "", " to", "\nNext"};
        return std::optional<ScriptedGenerator::Answer>(
            ScriptedGenerator::Answer{answers[call % 6], {-0.5f, -1.0f}, {1.0f, 0.5f}});
    });
    const GenerationConfig config = GenerationConfig::greedy();
    RunMeta meta;
    meta.id = "golden";
    meta.gitSha = "0000000";
    meta.model = {"org/scripted", "Scripted", false};
    meta.corpus = {"eval/corpus.json", corpus.sha256, corpus.version, "dev", static_cast<int>(cases.size())};
    meta.promptCacheResetPerCase = true;
    RunArtifact run = EvalRunner::run(cases, {EvalStrategy::rawWide(config), EvalStrategy::raw(config)}, generator,
                                      meta, EvalRunner::Options{false, false, 0, 42});
    // Timings differ on every run; zero them and rebuild the summaries.
    for (StrategyResult& s : run.strategies) {
        for (RecordedCase& c : s.cases) c.promptMs = c.generateMs = 0;
    }
    run.rescore(cases, EvalRunner::Options{false, false, 2000, 42});
    return run;
}

void expectGolden(const std::string& name, const std::string& text) {
    const std::string path = goldenFolder + name + ".golden";
    // Only the presence of the variable is tested, so an empty value also switches to writing.
    if (std::getenv("MURVEL_UPDATE_GOLDENS")) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // A fatal failure returns from this helper only, so the caller still goes on to the other
    // reports.
    ASSERT_TRUE(in) << "missing " << path;
    std::stringstream golden;
    golden << in.rdbuf();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole reports.
    EXPECT_TRUE(golden.str() == text) << name << " changed; see " << path;
}

TEST(ReportGolden, EveryReportOverAScriptedRun) {
    const EvalCorpus corpus = EvalCorpus::load(std::string(MURVEL_SOURCE_DIR) + "/eval/corpus.json");
    const RunArtifact run = scriptedRun(corpus);
    // A decimal comma in the environment must not reach any report.
    const char* comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    const std::vector<EvalCase> dev = corpus.casesIn(Split::dev);
    expectGolden("scoreboard", ReportRenderer::scoreboard(run, corpus.domains()));
    expectGolden("triage", ReportRenderer::triage(run, std::nullopt, 20));
    expectGolden("contamination", ReportRenderer::contamination(run, corpus.documents, std::nullopt));
    expectGolden("boundary", ReportRenderer::boundary(run, dev, std::string("raw")));
    // The numeric locale belongs to the whole process, so it goes back to "C" before the last
    // check and any later test.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(ReportRenderer::scoreboard(scriptedRun(corpus), corpus.domains()),
              ReportRenderer::scoreboard(run, corpus.domains()));
    (void)comma;
}

}  // namespace
}  // namespace murvel
