// The audit and its refusals, the matched own profile, the frozen snapshot
// (reader, atomic writer, cross-validation) and the scored competitor run.

#include "EvalKit/Competitive/CompetitiveProfile.hpp"
#include "EvalKit/EvalError.hpp"
#include "EvalKitTests/Competitive/CompetitiveFixture.hpp"
#include "MurvelCore/ModelCatalog.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <limits>

namespace murvel {
namespace {

using namespace competitivefixture;

// GoogleTest constructs the fixture anew for each test, so every test gets its own `Benchmark` and
// may damage its files freely.
struct CompetitiveSnapshotTest : ::testing::Test {
    Benchmark bench;

    // Turns the outcome of a load into one string for the tables: empty when the audit is
    // accepted, the bare message when a rule refuses it, and a "file error: " prefix when it
    // cannot be read or decoded.
    std::string auditMessage(const Json& json) {
        bench.writeAudit(json);
        try {
            CompetitiveAudit::load(bench.auditPath.string());
            return "";
        } catch (const CompetitiveAudit::Error& error) {
            return error.what();
        } catch (const EvalFileError& error) {
            return std::string("file error: ") + error.what();
        }
    }
};

// Several rows carry two faults at once, to pin which check runs first. Reordering the checks in
// the loader changes the message and fails those rows.
TEST_F(CompetitiveSnapshotTest, AuditRefusalsInTheirOrder) {
    struct Row {
        const char* name;
        std::function<void(Json&)> damage;
        // An empty text means the audit must load. "file error" is a marker matched by prefix
        // below, and anything else must equal the message exactly.
        std::string message;
    };
    const std::vector<Row> rows = {
        {"schema 1 with keys that would not decode",
         [](Json& a) {
             // The missing product would be a decoding error by itself. Getting the schema message
             // shows that the version is judged before the rest is decoded, so old files get the
             // useful advice.
             a["schema_version"] = 1;
             a.erase("product");
         },
         "Unsupported competitive audit schema 1; re-run the harness's `audit`."},
        {"no schema", [](Json& a) { a.erase("schema_version"); }, "file error"},
        {"letter case passes", [](Json& a) { a["product"]["name"] = "BRINDLET"; }, ""},
        {"a trailing blank", [](Json& a) { a["product"]["name"] = "Brindlet "; },
         "The audit describes Brindlet , not Brindlet."},
        {"63 digits, both bad",
         [](Json& a) {
             // Both hashes are bad, and the executable's is the one reported. Its 63 digits are
             // all valid hex, so the length alone must refuse it.
             a["product"]["executable_sha256"] = std::string(63, 'a');
             a["product"]["model_sha256"] = "x";
         },
         "The audit's executable hash is not a SHA-256."},
        {"a g in the model hash", [](Json& a) { a["product"]["model_sha256"] = std::string(63, 'a') + "g"; },
         "The audit's model hash is not a SHA-256."},
        {"full-width digits are not hex",
         [](Json& a) { a["product"]["model_sha256"] = std::string(62, 'a') + "\uff11"; },
         "The audit's model hash is not a SHA-256."},
        {"completion length in another case", [](Json& a) { a["config"]["completion_length"] = "Medium"; },
         "The audit's completion length \u201cMedium\u201d has no Murvel equivalent."},
        {"two settings without provenance, the first named",
         [](Json& a) {
             // The camel-case key does not stand in for the erased snake-case one. Of the two
             // settings now lacking an origin, only completion_length is named.
             a["provenance"].erase("completion_length");
             a["provenance"].erase("typing_history");
             a["provenance"]["completionLength"] = "preferences";
         },
         "The audit does not say where \u201ccompletion_length\u201d came from."},
        {"unknown provenance", [](Json& a) { a["provenance"]["tier"] = "guess"; }, "file error"},
        {"battery and low power",
         [](Json& a) {
             // When both power conditions fail, the message names the power source; low power mode
             // gets its own message only on AC, as in the next row.
             a["host"]["power_source"] = "Battery Power";
             a["host"]["low_power_mode"] = true;
         },
         "The audit was taken on Battery Power; Brindlet behaves differently off AC power."},
        {"low power on AC", [](Json& a) { a["host"]["low_power_mode"] = true; },
         "The audit was taken in Low Power Mode; Brindlet behaves differently off AC power."},
        {"fractional seconds", [](Json& a) { a["audited_at"] = "2026-03-01T09:30:00.5Z"; }, "file error"},
        {"no time zone", [](Json& a) { a["audited_at"] = "2026-03-01T09:30:00"; }, "file error"},
        {"an offset passes", [](Json& a) { a["audited_at"] = "2026-03-01T11:30:00+02:00"; }, ""},
    };
    for (const Row& row : rows) {
        // Each row starts from a fresh audit, so damage never carries over to the next.
        Json a = audit();
        row.damage(a);
        const std::string message = auditMessage(a);
        if (row.message == "file error") {
            // Only the beginning is compared, which leaves the reader free to word the details of
            // the failure.
            EXPECT_TRUE(message.starts_with("file error: Competitive audit ")) << row.name << ": " << message;
        } else {
            EXPECT_EQ(message, row.message) << row.name;
        }
    }
    bench.writeAudit(audit());
    const CompetitiveAudit loaded = CompetitiveAudit::load(bench.auditPath.string());
    // 1772357400 seconds is 2026-03-01 09:30:00 UTC. The offset row above, 11:30 at +02:00, names
    // the same instant.
    EXPECT_EQ(loaded.auditedAt, std::chrono::sys_seconds(std::chrono::seconds(1772357400)));
    EXPECT_EQ(loaded.config.appInstructions.count(" com.slack.desktop "), 1u);  // map keys are data
    EXPECT_TRUE(loaded.config.hasInstructions());
    // An app entry with empty text does not count as an instruction, while a persona of a single
    // blank does: the check is for emptiness and does not trim.
    CompetitiveConfig bare;
    bare.appInstructions = {{"app", ""}};
    EXPECT_FALSE(bare.hasInstructions());
    EXPECT_EQ(bare.offeredSources(), (CompetitiveContextSources{false, false, false, false, true, true, false}));
    bare.persona = " ";
    EXPECT_TRUE(bare.hasInstructions());
}

// The profile is derived from the audit alone unless a memory size is passed in, so the comparison
// uses the model fitting the recording machine and not the current one.
TEST_F(CompetitiveSnapshotTest, TheProfileMatchesTheAuditAndItsRecordingMachine) {
    bench.writeAudit(audit());
    const CompetitiveAudit loaded = CompetitiveAudit::load(bench.auditPath.string());
    const auto profile = CompetitiveMurvelProfile::matching(loaded, std::nullopt);
    EXPECT_EQ(profile.model.id, ModelCatalog::oneFiveB().id);  // 12 GiB recording machine
    EXPECT_EQ(profile.completionLength, CompletionLength::medium);
    // Two instruction texts are joined with an empty line between them.
    EXPECT_EQ(profile.persona, "I write short, friendly emails.\n\nSign off as Sam.");
    // The audit keeps the blanks around this key, as the loading test shows; they are trimmed
    // here, when the profile is made.
    EXPECT_EQ(profile.appInstructions, (std::map<std::string, std::string>{{"com.slack.desktop", "Keep it casual."}}));
    EXPECT_FALSE(profile.suppressOnSuspectedTypo);

    // A given byte count wins; otherwise equal.
    auto small = CompetitiveMurvelProfile::matching(loaded, std::uint64_t(4) << 30);
    EXPECT_EQ(small.model.id, ModelCatalog::halfB().id);
    // With the model copied over, full equality proves that memory size influences no other field.
    small.model = profile.model;
    EXPECT_EQ(small, profile);

    // Memory never wraps: negative is 0, huge saturates.
    EXPECT_EQ(CompetitiveMurvelProfile::memoryBytes(-3), 0u);
    // 2^34 GiB times 2^30 is 2^64, one more than 64 bits can hold, so it must saturate and not
    // wrap to 0. One GiB less still fits, and the next line expects that exact product.
    EXPECT_EQ(CompetitiveMurvelProfile::memoryBytes(std::int64_t(1) << 34), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(CompetitiveMurvelProfile::memoryBytes((std::int64_t(1) << 34) - 1), ((std::uint64_t(1) << 34) - 1) << 30);
    CompetitiveAudit huge = loaded;
    // Carries the largest possible memory figure through the whole match, to show that the
    // saturated value is what picks the model.
    huge.host.memoryGigabytes = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(CompetitiveMurvelProfile::matching(huge, std::nullopt).model.id,
              ModelCatalog::defaultChoice(std::numeric_limits<std::uint64_t>::max()).id);

    CompetitiveAudit odd = loaded;
    // Setting the field after loading bypasses the loader's own check, so `matching` has to refuse
    // an unknown length by itself.
    odd.config.completionLength = "VeryLong";
    EXPECT_THROW(CompetitiveMurvelProfile::matching(odd, std::nullopt), CompetitiveAudit::Error);

    // An instruct model prompts assembled only with the instructions on.
    const EvalStrategy with = profile.strategy(true, "as-shipped");
    const EvalStrategy without = profile.strategy(false, "other");
    EXPECT_EQ(with.promptBuilder, "assembled");
    EXPECT_EQ(without.promptBuilder, "raw-wide");
    EXPECT_EQ(with.execution, EvalStrategy::Execution::predictorChain);
    EXPECT_EQ(with.config.maxTokens, 20);
    EXPECT_EQ(with.model->id, profile.model.id);
    EXPECT_EQ(without.name, "other");
    // Compares two strategies that differ only in name, so the confidence settings must not depend
    // on it.
    EXPECT_EQ(profile.strategy(false, "x").confidence, without.confidence);
}

TEST_F(CompetitiveSnapshotTest, TheWriterRoundTripsAndReplacesTheFileWhole) {
    bench.writeAll();
    const CompetitiveSnapshot loaded = CompetitiveSnapshot::load(bench.snapshotPath.string());
    const std::string bytes = loaded.encoded();
    // Compares whole snapshots, so a field lost by either the encoder or the decoder shows up here
    // if it differs from its default.
    EXPECT_EQ(CompetitiveSnapshot::decode(bytes, "again"), loaded);
    // This is a plain text search, so it also requires that no string in the fixture's snapshot
    // contains "null".
    EXPECT_EQ(bytes.find("null"), std::string::npos);  // absent optionals are left out
    // Pins both the UTC time format and the blank before the colon. The damaged-file table of the
    // report tests searches for text in this layout.
    EXPECT_NE(bytes.find("\"recorded_at\" : \"2026-03-01T12:00:00Z\""), std::string::npos);

    // The new bytes arrive through a new file renamed over the old one, so a
    // reader never sees a half-written snapshot, and nothing is left behind.
    struct stat before {};
    ASSERT_EQ(::stat(bench.snapshotPath.c_str(), &before), 0);
    CompetitiveSnapshot other = loaded;
    // Removing the cases makes the second snapshot differ from the first, so the reload below
    // cannot pass on the old content.
    other.cases.clear();
    other.write(bench.snapshotPath.string());
    struct stat after {};
    ASSERT_EQ(::stat(bench.snapshotPath.c_str(), &after), 0);
    // Writing in place would keep the inode. The old file still exists while its replacement is
    // created, so the two numbers cannot coincide by reuse.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(CompetitiveSnapshot::load(bench.snapshotPath.string()), other);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(bench.folder)) files += entry.is_regular_file() ? 1 : 0;
    // A temporary file left in the folder would make this 4.
    EXPECT_EQ(files, 3);  // corpus, audit, snapshot
    // A folder in the way is an error, and the folder stays.
    fs::create_directory(bench.folder / "taken");
    // The inner folder makes the target non-empty. Its survival shows that the writer did not
    // clear the way by deleting what was there.
    fs::create_directory(bench.folder / "taken" / "inner");
    EXPECT_THROW(other.write((bench.folder / "taken").string()), EvalFileError);
    EXPECT_TRUE(fs::is_directory(bench.folder / "taken" / "inner"));
}

// The three parts belong together: `validate` checks the snapshot against this corpus and this
// audit, so tests alter copies and keep the set intact.
struct Loaded {
    CompetitiveCorpus corpus;
    CompetitiveAudit audit;
    CompetitiveSnapshot snapshot;
};

// The files have to be written first, since the loads read them from the benchmark's folder.
Loaded loadAll(const Benchmark& bench) {
    bench.writeAll();
    Loaded l{CompetitiveCorpus::load(bench.corpusPath.string(), true), CompetitiveAudit::load(bench.auditPath.string()),
             CompetitiveSnapshot::load(bench.snapshotPath.string())};
    return l;
}

// Starts from a set that validates, then applies one damage at a time and compares the full
// message. The rows thereby also fix the order of checks and which scenario or setting is named
// first.
TEST_F(CompetitiveSnapshotTest, ValidationRefusesEveryInconsistency) {
    const Loaded base = loadAll(bench);
    EXPECT_NO_THROW(base.snapshot.validate(base.corpus, base.audit));
    // Returns a reference into the snapshot passed in, so changes made through it stick. An
    // unknown id throws, which fails the test instead of leaving a row without damage.
    const auto caseOf = [](CompetitiveSnapshot& s, const std::string& id) -> FrozenCompetitiveCase& {
        for (auto& c : s.cases) {
            if (c.id == id) return c;
        }
        throw std::runtime_error(id);
    };
    struct Row {
        const char* name;
        std::function<void(CompetitiveSnapshot&)> damage;
        std::string message;
    };
    // In the corpus row the replaced hash is 20 characters long, but the message shows only the
    // first 12 of each side followed by an ellipsis.
    const std::vector<Row> rows = {
        {"schema", [](CompetitiveSnapshot& s) { s.schemaVersion = 3; },
         "Unsupported competitive snapshot schema 3; re-record with the current harness."},
        {"corpus bytes only", [](CompetitiveSnapshot& s) { s.corpusSha256 = "0123456789abcdef0123"; },
         "Competitive snapshot corpus mismatch (" + base.corpus.sha256.substr(0, 12) +
             "\u2026 vs 0123456789ab\u2026)."},
        {"duplicate session", [](CompetitiveSnapshot& s) { s.sessions.push_back(s.sessions[0]); },
         "Duplicate capture session full."},
        {"another build and weights",
         [](CompetitiveSnapshot& s) {
             // Both differences must appear in one message, so the check collects them all and
             // does not stop at the build.
             s.sessions[1].product.build = "813";
             s.sessions[1].product.modelSha256 = std::string(64, 'd');
         },
         "Capture session no-screen ran a different Brindlet than the audit (build, model weights). Re-audit or "
         "re-record."},
        {"power in another case", [](CompetitiveSnapshot& s) { s.sessions[2].host.powerSource = "AC power"; },
         "Capture session no-persona ran off AC power or in Low Power Mode."},
        {"duplicate case", [](CompetitiveSnapshot& s) { s.cases.push_back(s.cases[3]); },
         "Duplicate frozen result for scenario p04."},
        {"unknown case", [](CompetitiveSnapshot& s) { s.cases[0].id = "zz"; },
         "Frozen snapshot contains unknown scenario zz."},
        {"unverified before unknown session",
         [&](CompetitiveSnapshot& s) {
             // The case is unverified and also names a session that does not exist. The
             // verification message has to win.
             caseOf(s, "p05").manuallyVerified = false;
             caseOf(s, "p05").sessionId = "nowhere";
         },
         "Frozen result p05 was not manually verified."},
        {"first ghost after stable",
         [&](CompetitiveSnapshot& s) {
             // The first ghost at 130 ms would come after the text became stable at 120 ms, which
             // is impossible.
             caseOf(s, "p06").timeToFirstGhostMs = 130;
             caseOf(s, "p06").timeToStableMs = 120;
         },
         "Frozen interaction result is invalid for scenario p06."},
        {"a negative latency",
         [&](CompetitiveSnapshot& s) {
             // Clearing the first ghost time switches off the ordering rule of the previous row,
             // leaving the negative value as the only reason to refuse.
             caseOf(s, "p06").timeToFirstGhostMs.reset();
             caseOf(s, "p06").timeToStableMs = -1;
         },
         "Frozen interaction result is invalid for scenario p06."},
        {"partial accept with one chunk missing",
         [&](CompetitiveSnapshot& s) {
             // The single chunk "hel" leaves out the last two letters of "hello", so the chunks do
             // not add up to the suggestion.
             auto& c = caseOf(s, "i02");
             c.suggestion = "hello";
             c.partialAcceptChunks = {"hel"};
         },
         "Frozen interaction result is invalid for scenario i02."},
        {"re-suggestion missing",
         [&](CompetitiveSnapshot& s) {
             // The suggestion is made non-empty on purpose: something was shown, so the absent
             // re-suggestion is a gap in the recording.
             auto& c = caseOf(s, "i04");
             c.suggestion = "shown";
             c.resuggestion.reset();
         },
         "Frozen interaction result is invalid for scenario i04."},
        {"unknown session", [&](CompetitiveSnapshot& s) { caseOf(s, "p07").sessionId = "nowhere"; },
         "Frozen result p07 names capture session nowhere, which is not recorded."},
        {"screen scenario recorded without screen",
         [&](CompetitiveSnapshot& s) { caseOf(s, "p08").sessionId = "no-screen"; },
         "Scenario p08 labels \u201cocr\u201d in a way its capture session contradicts."},
        {"a primary recorded without instructions",
         [&](CompetitiveSnapshot& s) { caseOf(s, "p09").sessionId = "no-persona"; },
         "Scenario p09 labels \u201cinstructions\u201d in a way its capture session contradicts."},
        {"a primary recorded without the clipboard",
         [&](CompetitiveSnapshot& s) { s.sessions[0].config.clipboardContext = false; },
         "Scenario p01 labels \u201cclipboard\u201d in a way its capture session contradicts."},
        {"a primary recorded under another tier and mid-line setting",
         [&](CompetitiveSnapshot& s) {
             // Pushing a vector's own element is allowed by the standard even if it reallocates.
             // The copy then differs in two settings, and the message must list both.
             s.sessions.push_back(s.sessions[0]);
             s.sessions.back().id = "drift";
             s.sessions.back().config.tier = "free";
             s.sessions.back().config.midlineCompletions = false;
             caseOf(s, "p10").sessionId = "drift";
         },
         "Scenario p10 was recorded under a configuration that differs from the audit in tier, midline_completions, "
         "which its ablation does not explain."},
        {"missing, in corpus order",
         [](CompetitiveSnapshot& s) {
             // The later index goes first so that index 5 still means the original sixth case,
             // p06. Two scenarios are now missing and only the earlier one is reported.
             s.cases.erase(s.cases.begin() + 40);
             s.cases.erase(s.cases.begin() + 5);
         },
         "Frozen snapshot is missing scenario p06."},
    };
    for (const Row& row : rows) {
        // A fresh copy per row keeps `base` valid for the remaining rows and for the checks after
        // the loop.
        CompetitiveSnapshot s = base.snapshot;
        row.damage(s);
        try {
            s.validate(base.corpus, base.audit);
            ADD_FAILURE() << row.name << " passed";
        } catch (const CompetitiveSnapshot::Error& error) {
            EXPECT_EQ(std::string(error.what()), row.message) << row.name;
        }
    }

    // An ablation withholding the clipboard passes under a session that differs
    // only there; one withholding app metadata never does.
    CompetitiveSnapshot s = base.snapshot;
    // The new session equals the first except for the clipboard, which is exactly what a02
    // withholds. The same setting is refused for the primary p01 in the table above, where no
    // ablation explains it.
    s.sessions.push_back(s.sessions[0]);
    s.sessions.back().id = "no-clip";
    s.sessions.back().config.clipboardContext = false;
    caseOf(s, "a02").sessionId = "no-clip";
    EXPECT_NO_THROW(s.validate(base.corpus, base.audit));
    CompetitiveCorpus corpus = base.corpus;
    // Index 50 is scenario a03. Only the loaded copy changes and its stored hash stays the same,
    // so the corpus mismatch check does not fire before the one meant here.
    corpus.scenarios[50].sources.appMetadata = false;
    try {
        base.snapshot.validate(corpus, base.audit);
        ADD_FAILURE();
    } catch (const CompetitiveSnapshot::Error& error) {
        // Compares error values and not texts, so this check does not depend on the wording.
        EXPECT_EQ(error, CompetitiveSnapshot::Error::uncontrollableAblation("a03", "app-context"));
    }
}

// The frozen results go through the same kind of artifact as a live run, so the report can treat
// both sides alike.
TEST_F(CompetitiveSnapshotTest, TheScoredCompetitorIsAnOrdinaryRun) {
    const Loaded l = loadAll(bench);
    const std::vector<EvalCase> cases = l.corpus.casesWithoutOCR();
    const RunArtifact run = l.snapshot.scoredArtifact(l.corpus, l.audit, cases);
    ASSERT_EQ(run.strategies.size(), 1u);
    const StrategyResult& s = run.strategies[0];
    EXPECT_EQ(s.name, "brindlet-frozen");
    EXPECT_EQ(s.execution, "external-snapshot");
    // Built from the audited version and build, 2.4.1 and 812.
    EXPECT_EQ(run.run.id, "brindlet-2.4.1-812");
    EXPECT_EQ(run.run.model.display, "Brindlet 2.4.1 (brindlet/writer-small)");
    // A fixed label takes the place of the real file path. The start time below is likewise the
    // recording's, not the moment of scoring.
    EXPECT_EQ(run.run.corpus.path, "private competitive corpus");
    EXPECT_EQ(run.run.corpus.caseCount, 72);
    EXPECT_EQ(run.run.startedAt, l.snapshot.recordedAt);
    // Stops the test on a wrong size, because the loop below indexes up to 71.
    ASSERT_EQ(s.cases.size(), 72u);
    EXPECT_EQ(s.aggregate.n, 72);

    // Latency: stable, else first ghost, else 0.
    for (std::size_t i = 0; i < 72; ++i) {
        const auto& frozen = l.snapshot.cases[i];
        // With a stable time of 120 and a first ghost at 90 the result is 120; without the stable
        // time it is 90, and with neither it is 0. The shared index also requires the run to keep
        // the snapshot's order.
        EXPECT_EQ(s.cases[i].generateMs, frozen.timeToStableMs.value_or(frozen.timeToFirstGhostMs.value_or(0)));
        EXPECT_EQ(s.cases[i].source, "brindlet-frozen");
    }
    // An empty suggestion is a failure, except a correct abstention.
    int emptyFailures = 0, abstentions = 0;
    for (const auto& c : s.cases) {
        if (!c.suggestion.empty()) continue;
        // Staying silent where nothing should be suggested is the right answer and must carry no
        // failure; the same silence elsewhere is classed as empty.
        if (c.expectNone) {
            EXPECT_FALSE(c.failure) << c.id;
            ++abstentions;
        } else {
            EXPECT_EQ(c.failure, FailureTriage::Kind::empty) << c.id;
            ++emptyFailures;
        }
    }
    // Makes sure the loop met at least one abstention, as otherwise that branch would pass
    // untested.
    EXPECT_GT(abstentions, 0);
    // `at` throws when the key is absent, so the fixture must also contain at least one empty
    // failure.
    EXPECT_EQ(s.failures.at("empty"), emptyFailures);

    // Only the asked-for cases; an unknown one is missing.
    const RunArtifact none = l.snapshot.scoredArtifact(l.corpus, l.audit, {});
    // The case list decides what is scored: frozen results that nobody asked for are left out
    // without an error.
    EXPECT_TRUE(none.strategies[0].cases.empty());
    EXPECT_TRUE(none.strategies[0].failures.empty());
    std::vector<EvalCase> extra{cases[0]};
    // A copy of a real case with only its id changed, so the refusal can come from nothing but the
    // missing frozen result.
    extra[0].id = "elsewhere";
    EXPECT_THROW(l.snapshot.scoredArtifact(l.corpus, l.audit, extra), CompetitiveSnapshot::Error);
}

}  // namespace
}  // namespace murvel
