// The competitive report: its sections on small inputs, a whole pass over the
// generated benchmark as a byte-exact golden, and every loader against a table
// of damaged files.

#include "EvalKit/Competitive/CompetitiveReport.hpp"
#include "EvalKit/EvalError.hpp"
#include "EvalKit/EvalRunner.hpp"
#include "EvalKit/ScriptedGenerator.hpp"
#include "EvalKitTests/Competitive/CompetitiveFixture.hpp"
#include "MurvelBase/Sha256.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>

namespace murvel {
namespace {

using namespace competitivefixture;
namespace Report = CompetitiveReportRenderer;

// Sets just the fields the section tests compare. Everything else keeps the struct's defaults, so
// such a case suits the section functions called directly below rather than a whole report.
RecordedCase recorded(const std::string& id, int charsSaved, const std::string& suggestion = "") {
    RecordedCase c;
    c.id = id;
    c.charsSaved = charsSaved;
    c.suggestion = suggestion;
    return c;
}

// Takes the cases by value and moves them in, which lets callers pass a braced list of
// `recorded(...)` calls.
StrategyResult result(const std::string& name, std::vector<RecordedCase> cases) {
    StrategyResult r;
    r.name = name;
    r.cases = std::move(cases);
    return r;
}

// Leaves `sources` at its defaults; a test turns a scenario into an ablation by clearing single
// flags afterwards.
CompetitiveScenario scenario(const std::string& id, const std::string& cluster, CompetitiveScenarioKind kind) {
    CompetitiveScenario s;
    s.id = id;
    s.clusterId = cluster;
    s.kind = kind;
    return s;
}

// The expected values fit the index ceil((n - 1) * p) into the sorted list. For two values and p =
// 0.5 that is ceil(0.5) = 1, so the upper value is taken, with no averaging. An empty list gives 0
// instead of reading out of range.
TEST(CompetitiveReport, PercentileTakesTheCeilingIndex) {
    EXPECT_EQ(Report::percentile({}, 0.5), 0);
    EXPECT_EQ(Report::percentile({7}, 0.5), 7);
    EXPECT_EQ(Report::percentile({7}, 0.95), 7);
    EXPECT_EQ(Report::percentile({10, 20}, 0.5), 20);
    EXPECT_EQ(Report::percentile({10, 20}, 0.95), 20);
    std::vector<double> ten, twentyOne;
    for (int i = 1; i <= 10; ++i) ten.push_back(i);
    // Starts at 0, so each value equals its own index: 20 * 0.95 = 19 must stay at 19 and not be
    // rounded up to 20. The list `ten` starts at 1, so there a value is its index plus one: ceil(9
    // * 0.5) = 5 yields 6.
    for (int i = 0; i < 21; ++i) twentyOne.push_back(i);
    EXPECT_EQ(Report::percentile(ten, 0.5), 6);
    EXPECT_EQ(Report::percentile(ten, 0.95), 10);
    EXPECT_EQ(Report::percentile(twentyOne, 0.5), 10);
    EXPECT_EQ(Report::percentile(twentyOne, 0.95), 19);
}

// Each ablation is compared with the primary scenario of the same cluster, and its loss is the
// primary's saved characters minus its own. The losses are averaged per withheld source, and the
// gap is Brindlet's mean minus Murvel's.
TEST(CompetitiveReport, AblationGapsPerWithheldSource) {
    CompetitiveCorpus corpus;
    corpus.scenarios = {scenario("p1", "c1", CompetitiveScenarioKind::primaryQuality),
                        scenario("a1", "c1", CompetitiveScenarioKind::contextAblation),
                        scenario("p2", "c2", CompetitiveScenarioKind::primaryQuality),
                        scenario("a2", "c2", CompetitiveScenarioKind::contextAblation),
                        scenario("a3", "c2", CompetitiveScenarioKind::contextAblation),
                        scenario("orphan", "none", CompetitiveScenarioKind::contextAblation)};
    // Indices follow the list above: 1 is a1, 3 is a2, 4 is a3 and 5 is the orphan. Since a3
    // withholds two sources it counts in both rows. The orphan has no primary in its cluster, so
    // clipboard stays at n = 2 instead of 3.
    corpus.scenarios[1].sources.clipboard = false;
    corpus.scenarios[3].sources.screenshotOcr = false;
    corpus.scenarios[4].sources.screenshotOcr = false;
    corpus.scenarios[4].sources.clipboard = false;
    corpus.scenarios[5].sources.clipboard = false;
    // Clipboard loses 12 - 4 = 8 for a1 and 5 - 1 = 4 for a3, a mean of 6.00. OCR loses 5 - 2 = 3
    // for a2 and 4 for a3, a mean of 3.50.
    const auto murvel = result("as-shipped", {recorded("p1", 12), recorded("a1", 4), recorded("p2", 5),
                                              recorded("a2", 2), recorded("a3", 1), recorded("orphan", 0)});
    // In a2 the competitor does better without the source, 3 - 6 = -3, while a3 loses 0. The OCR
    // mean is therefore -1.50 and the gap -1.50 - 3.50 = -5.00, which checks that negative losses
    // are kept and not clamped to zero.
    const auto brindlet = result("brindlet-frozen", {recorded("p1", 10), recorded("a1", 10), recorded("p2", 3),
                                                     recorded("a2", 6), recorded("a3", 3), recorded("orphan", 9)});
    EXPECT_EQ(Report::ablationGaps(corpus, murvel, brindlet),
              (std::vector<std::string>{"", "Context-feature gaps (saved chars lost when source is removed):",
                                        "  clipboard          n= 2  Murvel +6.00  Brindlet +0.00  gap -6.00",
                                        "  ocr                n= 2  Murvel +3.50  Brindlet -1.50  gap -5.00"}));
    // Without the competitor's cases nothing is matched.
    EXPECT_EQ(Report::ablationGaps(corpus, murvel, result("brindlet-frozen", {})).back(),
              "  pending matched ablation captures");
}

// A judgement counts when its id exists on both sides and both stored hashes equal the SHA-256 of
// the suggestions now in the two results. Anything else goes into the stale/unmatched total.
TEST(CompetitiveReport, BlindReviewCountsOnlyJudgementsOfTheCurrentSuggestions) {
    CompetitiveCorpus corpus;
    corpus.sha256 = std::string(64, 'e');
    // Only Murvel has s3, so a judgement of it can never find its pair, even though the suggestion
    // is empty and its hash is easy to match.
    const auto murvel = result("as-shipped", {recorded("s1", 0, "hello"), recorded("s2", 0, ""), recorded("s3", 0)});
    const auto brindlet = result("brindlet-frozen", {recorded("s1", 0, "hi"), recorded("s2", 0, "")});
    const std::string pending = "Blind preference: pending (no matching private review artifact).";
    EXPECT_EQ(Report::blindReview(std::nullopt, corpus, murvel, brindlet), (std::vector<std::string>{"", pending}));
    // The corpus hash differs from the corpus in letter case alone. That is enough to treat the
    // review as belonging to another corpus, because hashes are compared as exact text.
    CompetitiveBlindReview review{std::string(64, 'E'), {}};
    EXPECT_EQ(Report::blindReview(review, corpus, murvel, brindlet).back(), pending);
    // With the corpus matched but no entries, the section prints zeros. Pending is kept for an
    // absent review or one of another corpus.
    review.corpusSha256 = corpus.sha256;
    EXPECT_EQ(Report::blindReview(review, corpus, murvel, brindlet).back(),
              "Blind preference: Murvel 0, Brindlet 0, tie 0, stale/unmatched 0.");
    const std::string empty = sha256Hex("");
    std::string upper = sha256Hex("hello");
    // `std::toupper` needs a value representable as unsigned char, hence the inner cast; a
    // negative char would be undefined behaviour.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // In order: the first two entries are identical and both count, as nothing removes duplicates,
    // giving Murvel 2. The s2 entry shows that two empty suggestions can still be judged, giving
    // tie 1. The last three are stale or unmatched: an upper-case hash, a competitor suggestion
    // that is now "hi" and not "hey", and s3 without a competitor case.
    review.entries = {{"s1", sha256Hex("hello"), sha256Hex("hi"), BlindPreference::murvel},
                      {"s1", sha256Hex("hello"), sha256Hex("hi"), BlindPreference::murvel},
                      {"s2", empty, empty, BlindPreference::tie},
                      {"s1", upper, sha256Hex("hi"), BlindPreference::brindlet},
                      {"s1", sha256Hex("hello"), sha256Hex("hey"), BlindPreference::brindlet},
                      {"s3", empty, empty, BlindPreference::murvel}};
    EXPECT_EQ(Report::blindReview(review, corpus, murvel, brindlet).back(),
              "Blind preference: Murvel 2, Brindlet 0, tie 1, stale/unmatched 3.");
}

// ------------------------------------------------------------ whole pass

// The driver's own side: the instruction scenarios with the profile's
// instructions, then the rest without, merged into one result.
RunArtifact ownRun(const CompetitiveCorpus& corpus, const CompetitiveMurvelProfile& profile,
                   const std::vector<EvalCase>& cases) {
    // The ids collected here decide which of the two runs below a case joins. The strategy is
    // built separately for each run because the profile chooses its prompt according to whether
    // instructions are on.
    std::set<std::string> withInstructions;
    for (const auto& s : corpus.scenarios) {
        if (s.sources.customInstructions) withInstructions.insert(s.id);
    }
    // The answer depends only on the call number, cycling through six texts of which one is empty.
    // Changing how many generator calls are made, or their order, therefore shifts the suggestions
    // and with them the golden.
    ScriptedGenerator generator(true, nullptr, [](const GenerationRequest&, int call) {
        static const char* answers[] = {"report tomorrow", " the", "questions", "", "next week", "draft before"};
        return std::optional<ScriptedGenerator::Answer>(
            ScriptedGenerator::Answer{answers[call % 6], {-0.4f, -0.9f}, {1.2f, 0.6f}});
    });
    RunMeta meta;
    // The id and revision are constants, so that the golden does not change with the checkout or
    // the time of the run.
    meta.id = "golden-competitive";
    meta.gitSha = "0000000";
    meta.model = {profile.model.id, profile.model.displayName, profile.model.isBaseModel};
    meta.corpus = {"private competitive corpus", corpus.sha256, static_cast<int>(corpus.version), "test",
                   static_cast<int>(cases.size())};
    const EvalRunner::Options options{true, false, 0, 42};
    std::vector<StrategyResult> results;
    std::optional<RunArtifact> base;
    for (bool instructions : {true, false}) {
        std::vector<EvalCase> subset;
        for (const auto& c : cases) {
            // `count` on a set is 0 or 1, so each case lands in exactly one of the two subsets.
            if (withInstructions.count(c.id) == (instructions ? 1u : 0u)) subset.push_back(c);
        }
        if (subset.empty()) continue;
        RunArtifact run =
            EvalRunner::run(subset, {profile.strategy(instructions, "as-shipped")}, generator, meta, options);
        // The strategies must be copied out before the next line, which may move the whole run
        // into `base`. Only the first run is kept there, to supply the metadata of the merged
        // artifact.
        for (auto& s : run.strategies) results.push_back(s);
        if (!base) base = std::move(run);
    }
    // Both this dereference and the later ones of `base` need at least one completed run, so
    // `cases` must not be empty.
    StrategyResult merged = *EvalRunner::merge(results);
    // Timings differ on every run; zero them and summarise again.
    std::vector<Scoring::ScoredCase> scored;
    // The timings are cleared before the case is scored, so the aggregates below are computed from
    // the zeros and not from the measured values.
    for (RecordedCase& c : merged.cases) {
        c.promptMs = c.generateMs = 0;
        scored.push_back(EvalRunner::scoredCase(c));
    }
    EvalRunner::summarize(merged, scored);
    base->strategies = {merged};
    // `base` came from one subset, so comparisons made in that run would not describe the merged
    // strategy.
    base->comparisons.clear();
    return *base;
}

// Follows the order of a real comparison: load the three files, validate the snapshot against the
// other two, derive the profile from the audit, then score both sides on the same cases. Only
// after that can the review be written, since it needs the hashes of the suggestions just
// produced.
TEST(CompetitiveReport, AWholePassOverTheGeneratedBenchmarkIsGolden) {
    Benchmark bench;
    bench.writeAll();
    const CompetitiveCorpus corpus = CompetitiveCorpus::load(bench.corpusPath.string(), true);
    const CompetitiveAudit audit = CompetitiveAudit::load(bench.auditPath.string());
    const CompetitiveSnapshot snapshot = CompetitiveSnapshot::load(bench.snapshotPath.string());
    snapshot.validate(corpus, audit);
    // Without a byte count the model is chosen from the memory recorded in the audit, so the
    // golden does not depend on the machine running the test.
    const auto profile = CompetitiveMurvelProfile::matching(audit, std::nullopt);
    const std::vector<EvalCase> cases = corpus.materializeCases(scriptedRecognizer());
    const RunArtifact current = ownRun(corpus, profile, cases);
    const RunArtifact competitor = snapshot.scoredArtifact(corpus, audit, cases);

    // A review with two current judgements and one of an older suggestion.
    const auto& own = current.strategies[0].cases;
    // The loop below reads both lists at the same index, which pairs the right suggestions only
    // while the two results hold their cases in the same order.
    const auto& theirs = competitor.strategies[0].cases;
    Json entries = Json::array();
    for (std::size_t i : {0u, 7u}) {
        entries.push_back({{"id", own[i].id},
                           {"murvel_suggestion_sha256", sha256Hex(own[i].suggestion)},
                           {"brindlet_suggestion_sha256", sha256Hex(theirs[i].suggestion)},
                           {"preference", i == 0 ? "murvel" : "tie"}});
    }
    // The Murvel hash belongs to a text that was not produced in this run, so this entry has to
    // show up as stale in the report and not as a Brindlet win.
    entries.push_back({{"id", own[1].id},
                       {"murvel_suggestion_sha256", sha256Hex("an older suggestion")},
                       {"brindlet_suggestion_sha256", sha256Hex(theirs[1].suggestion)},
                       {"preference", "brindlet"}});
    writeFile(bench.folder / "review.json", Json{{"corpus_sha256", corpus.sha256}, {"entries", entries}}.dump(2));
    const auto review = CompetitiveBlindReview::load((bench.folder / "review.json").string());

    const std::string report = Report::render(corpus, current, "as-shipped", snapshot, audit, profile, competitor,
                                              review, EvalRunner::Options{true, true, 1000, 42});
    const std::string path = std::string(MURVEL_FIXTURES_DIR) + "/eval/reports/competitive.golden";
    // The variable only has to exist, whatever its value. In that mode the golden is rewritten and
    // not compared, but the checks after this block still run on the new report.
    if (std::getenv("MURVEL_UPDATE_GOLDENS")) {
        std::ofstream(path, std::ios::binary) << report;
    } else {
        // Binary mode on both reading and writing keeps line endings untouched, as the comparison
        // is byte for byte.
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << "missing " << path;
        std::stringstream golden;
        golden << in.rdbuf();
        EXPECT_TRUE(golden.str() == report) << "competitive report changed; see " << path << "\n" << report;
    }
    // No scenario, suggestion or instruction text reaches the report.
    for (const auto& s : corpus.scenarios) {
        EXPECT_EQ(report.find(s.prefix), std::string::npos);
        // An empty string is found at position 0 of any text, so scenarios without a gold answer
        // would fail the check for no reason.
        if (!s.gold.empty()) {
            EXPECT_EQ(report.find(s.gold), std::string::npos) << s.gold;
        }
    }
    // These words come from the persona in the audit, which the profile passes to the instruction
    // run.
    EXPECT_EQ(report.find("Sign off"), std::string::npos);
    // An unknown strategy name gives the fixed unavailable text. The next check passes Murvel's
    // own run as the competitor, which has no "brindlet-frozen" strategy and ends the same way.
    EXPECT_EQ(Report::render(corpus, current, "missing", snapshot, audit, profile, competitor, review, {}),
              Report::unavailable);
    EXPECT_EQ(Report::render(corpus, current, "as-shipped", snapshot, audit, profile, current, review, {}),
              Report::unavailable);
}

// ------------------------------------------------------------ damaged files

TEST(CompetitiveReport, EveryLoaderRefusesDamagedFilesWithAMessage) {
    Benchmark bench;
    bench.writeAll();
    const std::string corpusBytes = corpus().dump(2);
    const std::string auditBytes = audit().dump(2);
    // The snapshot is read back from disk so that its bytes have the writer's own layout, with a
    // blank before the colon. The search texts in the table depend on this: the corpus and audit
    // dumps have `": "`, the compact review dump has no blanks.
    std::ifstream snapshotIn(bench.snapshotPath, std::ios::binary);
    const std::string snapshotBytes{std::istreambuf_iterator<char>(snapshotIn), {}};
    const std::string reviewBytes = Json{{"corpus_sha256", "x"}, {"entries", Json::array()}}.dump();
    // Replaces the first occurrence only, and returns the text unchanged when `from` is absent.
    // The loop below checks for that case.
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    struct Loader {
        const char* name;
        std::string valid;
        std::function<void(const std::string&)> load;
        std::vector<std::pair<std::string, std::string>> specific;  // damage to the valid file
    };
    // The specific damages keep the JSON well formed as far as possible, so they reach the
    // decoder's own checks: a misspelt key, a number or null for a boolean, enum names in another
    // letter case, a number too large for a double, a fraction for an integer, 30 February, a
    // string for a number, and an object for an array.
    const std::vector<Loader> loaders = {
        {"corpus",
         corpusBytes,
         [](const std::string& p) { CompetitiveCorpus::load(p, true); },
         {{"\"cluster_id\"", "\"clusterid\""},
          {"\"expect_none\": false", "\"expect_none\": 0"},
          {"\"interaction\": \"midline\"", "\"interaction\": \"Midline\""},
          {"\"version\": 3", "\"version\": 1e999"}}},
        {"audit",
         auditBytes,
         [](const std::string& p) { CompetitiveAudit::load(p); },
         {{"\"memory_gigabytes\": 12", "\"memory_gigabytes\": 1.5"},
          {"\"audited_at\": \"2026-03-01T09:30:00Z\"", "\"audited_at\": \"2026-02-30T09:30:00Z\""},
          {"\"schema_version\": 2", "\"schema_version\": \"2\""}}},
        {"snapshot",
         snapshotBytes,
         [](const std::string& p) { CompetitiveSnapshot::load(p); },
         {{"\"manually_verified\" : true", "\"manually_verified\" : null"},
          {"\"ended_at\" : \"2026", "\"ended_at\" : \"1926-13"},
          {"\"partial_accept_chunks\" : [", "\"partial_accept_chunks\" : [7,"}}},
        {"review",
         reviewBytes,
         [](const std::string& p) { CompetitiveBlindReview::load(p); },
         {{"\"entries\":[]",
           "\"entries\":[{\"id\":\"a\",\"murvel_suggestion_sha256\":\"\","
           "\"brindlet_suggestion_sha256\":\"\",\"preference\":\"Tie\"}]"},
          {"\"entries\":[]", "\"entries\":{}"}}},
    };
    const fs::path damaged = bench.folder / "damaged.json";
    for (const Loader& loader : loaders) {
        // These apply to all loaders: nothing at all, a cut-off object, roots of the wrong type,
        // an object with almost every key absent, bytes that are not UTF-8, and the first half of
        // a valid file.
        std::vector<std::string> files = {"",
                                          "{",
                                          "[]",
                                          "null",
                                          "{\"schema_version\": 2}",
                                          "\xff\xfe{}",
                                          loader.valid.substr(0, loader.valid.size() / 2)};
        for (const auto& [from, to] : loader.specific) {
            const std::string changed = replaced(loader.valid, from, to);
            // If the fixture's wording changes and a search text no longer occurs, the file would
            // stay valid and the row would test nothing. This names the row at fault.
            EXPECT_NE(changed, loader.valid) << loader.name << ": " << from;
            files.push_back(changed);
        }
        for (const std::string& bytes : files) {
            writeFile(damaged, bytes);
            try {
                // Only an `Error` counts as a refusal. Another exception type, such as one from
                // the JSON library, is not caught here and fails the test.
                loader.load(damaged.string());
                ADD_FAILURE() << loader.name << " accepted: " << bytes.substr(0, 80);
            } catch (const Error& error) {
                EXPECT_FALSE(std::string(error.what()).empty());
            }
        }
    }
    // A folder or a missing file is a read error, not a crash.
    EXPECT_THROW(CompetitiveSnapshot::load(bench.folder.string()), EvalFileError);
    EXPECT_THROW(CompetitiveAudit::load((bench.folder / "none.json").string()), EvalFileError);
}

}  // namespace
}  // namespace murvel
