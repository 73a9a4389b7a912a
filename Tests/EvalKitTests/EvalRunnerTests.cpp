/*
 * Drives EvalRunner::run with scripted models and checks what ends up in the results: per-case
 * records, aggregates, comparisons, progress calls and cache resets. Two forms of run are used,
 * one taking a list of cases and strategies and giving a RunArtifact, the other taking one
 * strategy and giving its StrategyResult. makeCase builds the small inputs, while goldEcho
 * supplies a model for the real corpus. The last test closes the loop: it records a run, writes it
 * to disk, loads it and replays it, and the scores must come out the same.
 */
#include "EvalKit/EvalCorpus.hpp"
#include "EvalKit/EvalRunner.hpp"
#include "EvalKit/ReplayGenerator.hpp"
#include "EvalKit/RequestFingerprint.hpp"
#include "EvalKit/ScriptedGenerator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "MurvelBase/Unicode.hpp"
#include "TestSupport/TemporaryFolder.hpp"

namespace murvel {
namespace {

using EvalRunner::Options;

EvalCase makeCase(std::string id, std::string prefix, std::string gold) {
    EvalCase c;
    c.id = std::move(id);
    c.documentID = "doc";
    c.domain = "email";
    c.prefix = std::move(prefix);
    c.gold = std::move(gold);
    // The prefix argument has been moved from by now, so the caret type has to be computed from
    // c.prefix. Classifying the argument instead would read a moved-from string.
    c.caretType = CaretTypes::classify(c.prefix);
    return c;
}

// Both switches are off, so runs with these options do no cache resets and send no warm-up
// request. That lets tests count the generator's requests exactly.
const Options quick{false, false, 50, 42};

TEST(EvalRunner, EmptyInputs) {
    ScriptedGenerator g(std::vector<std::string>{}, true, nullptr);
    int calls = 0;
    const RunArtifact none = EvalRunner::run({}, {}, g, RunMeta{}, Options{true, true, 50, 1},
                                             [&](const std::string&, int, int) { ++calls; });
    EXPECT_TRUE(none.strategies.empty());
    EXPECT_TRUE(none.comparisons.empty());
    EXPECT_EQ(none.schemaVersion, 4);
    EXPECT_EQ(none.gate, GateSpec{});
    EXPECT_TRUE(none.run.promptCacheResetPerCase);
    EXPECT_EQ(g.requests().size(), 1u);  // the warm-up still runs

    // A strategy without cases still gets its own result entry, holding the empty aggregate. The
    // progress callback stays silent in both runs, because it reports finished cases and there are
    // none.
    const RunArtifact noCases = EvalRunner::run({}, {EvalStrategy::rawWide(GenerationConfig::greedy())}, g, RunMeta{},
                                                quick, [&](const std::string&, int, int) { ++calls; });
    ASSERT_EQ(noCases.strategies.size(), 1u);
    EXPECT_EQ(noCases.strategies[0].aggregate, Scoring::Aggregate::empty);
    EXPECT_TRUE(noCases.strategies[0].byDomain.empty());
    EXPECT_TRUE(noCases.strategies[0].failures.empty());
    EXPECT_EQ(calls, 0);
}

TEST(EvalRunner, ProgressResetsAndWarmUp) {
    const std::vector<EvalCase> cases{makeCase("a", "Thanks for the ", "help"), makeCase("b", "See you ", "soon"),
                                      makeCase("c", "Best wishes to all of ", "you")};
    EvalStrategy second = EvalStrategy::rawWide(GenerationConfig::greedy());
    second.name = "second";
    // This generator is ready but throws on generation, so the warm-up fails too. The run must
    // carry on past that and past each failing case.
    ScriptedGenerator g(true, std::make_exception_ptr(Error("no model")), nullptr);
    std::vector<std::tuple<std::string, int, int>> seen;
    const RunArtifact run = EvalRunner::run(
        cases, {EvalStrategy::rawWide(GenerationConfig::greedy()), second}, g, RunMeta{}, Options{true, true, 50, 1},
        [&](const std::string& name, int done, int total) { seen.emplace_back(name, done, total); });
    // Progress counts from 1 to the number of cases and starts again for the next strategy. The
    // warm-up must not appear as a step.
    const std::vector<std::tuple<std::string, int, int>> expected{{"raw-wide", 1, 3}, {"raw-wide", 2, 3},
                                                                  {"raw-wide", 3, 3}, {"second", 1, 3},
                                                                  {"second", 2, 3},   {"second", 3, 3}};
    EXPECT_EQ(seen, expected);
    // Two strategies times three cases give six resets. A seventh would mean that the warm-up also
    // reset the cache.
    EXPECT_EQ(g.resetCount(), 6);
    // Every generation failed: recorded per case, scored as silence, the warm-up leaves no trace.
    for (const RecordedCase& c : run.strategies[0].cases) {
        EXPECT_EQ(c.error, "no model");
        EXPECT_EQ(c.raw, "");
        EXPECT_EQ(c.generateMs, 0);
        EXPECT_FALSE(c.shown);
        EXPECT_EQ(c.failure, FailureTriage::Kind::empty);
        // The fingerprint is kept even though generation threw, so a failed case can still be
        // traced to its request.
        EXPECT_FALSE(c.promptSha256.empty());
    }
    EXPECT_EQ(run.strategies[0].aggregate.generationErrors, 3);
    EXPECT_EQ(run.strategies[0].failures, (std::map<std::string, int>{{"empty", 3}}));
    // One pair of strategies yields four comparisons. The three strategies in the replay test
    // yield eight, not the twelve that comparing every pair would give.
    EXPECT_EQ(run.comparisons.size(), 4u);

    ScriptedGenerator quiet(std::vector<std::string>{}, true, nullptr);
    EvalRunner::run(cases, {second}, quiet, RunMeta{}, quick);
    EXPECT_EQ(quiet.resetCount(), 0);
}

TEST(EvalRunner, GeneratorBranchOutcomes) {
    const EvalCase greeting = makeCase("a", "Thanks so much for your ", "help with the move");
    ScriptedGenerator g(ScriptedGenerator::Always{"help with the boxes<|im_end|>", {}, {}}, true);

    const StrategyResult plain =
        EvalRunner::run(EvalStrategy::rawWide(GenerationConfig::greedy()), {greeting}, g, quick);
    const RecordedCase& c = plain.cases[0];
    EXPECT_EQ(c.raw, "help with the boxes<|im_end|>");
    // The raw text is stored untouched with its end marker, while the suggestion is the cleaned
    // text that gets scored. Keeping both lets a replay clean and score the same output again.
    EXPECT_EQ(c.suggestion, "help with the boxes");
    EXPECT_EQ(c.promptSha256, RequestFingerprint::fingerprint(GenerationRequest::prompt(greeting.prefix)));
    // The trailing space of the prefix counts: "Thanks so much for your " is 24 characters long.
    EXPECT_EQ(c.promptChars, 24);
    // The script gives no token count, so the generator derives one from the text. The value fits
    // one token per four characters, rounded down: 29 / 4 = 7.
    EXPECT_EQ(c.tokens, 7);
    EXPECT_EQ(c.promptMs, 10);
    EXPECT_EQ(c.generateMs, 50);
    // The accepted words "help ", "with " and "the " hold 5 + 5 + 4 = 14 characters, and the three
    // taps are subtracted, which leaves 11. "boxes" differs from "move" and earns nothing.
    EXPECT_EQ(c.charsSaved, 11);                              // "help " "with " "the " in three taps
    EXPECT_EQ(c.failure, FailureTriage::Kind::divergedLate);  // an end marker at the end is no leak
    EXPECT_EQ(c.charsSavedSplitPunctuation, 11);
    EXPECT_FALSE(c.tokenLogprobs.has_value());

    // A threshold on a signal the output lacks cannot be judged.
    EvalStrategy::GatePolicy logprob;
    logprob.minAverageLogprob = -1.0;
    const StrategyResult gated = EvalRunner::run(
        EvalStrategy::rawWideGated(logprob, "gated-lp/-1.00", GenerationConfig::greedy()), {greeting}, g, quick);
    EXPECT_EQ(gated.cases[0].error, "confidence gate: recording has no token logprobs");
    EXPECT_EQ(gated.cases[0].suggestion, "");
    // The token count shows that the model did run. The gate judges the finished output, so its
    // error blanks the suggestion but leaves the cost on record.
    EXPECT_EQ(gated.cases[0].tokens, 7);
    EXPECT_EQ(gated.aggregate.generationErrors, 1);

    // A veto before generation sends nothing but still records the request.
    EvalStrategy::GatePolicy fnword;
    // The prefix used below ends in "the ", which this guard treats as a reason to stay silent.
    // The decision needs only the prefix, so no model call is spent on it.
    fnword.suppressAfterFunctionWord = true;
    const std::size_t before = g.requests().size();
    const StrategyResult vetoed =
        EvalRunner::run(EvalStrategy::rawWideGated(fnword, "fnword-guard", GenerationConfig::greedy()),
                        {makeCase("b", "I sent it to the ", "office")}, g, quick);
    EXPECT_EQ(g.requests().size(), before);
    EXPECT_FALSE(vetoed.cases[0].error.has_value());
    EXPECT_FALSE(vetoed.cases[0].promptSha256.empty());

    // No request at all: nothing recorded but silence.
    const StrategyResult empty =
        EvalRunner::run(EvalStrategy::rawWide(GenerationConfig::greedy()), {makeCase("c", " a", "b")}, g, quick);
    EXPECT_EQ(empty.cases[0].promptSha256, "");
    EXPECT_EQ(empty.cases[0].promptChars, 0);
    EXPECT_EQ(empty.cases[0].failure, FailureTriage::Kind::empty);
    EXPECT_EQ(g.requests().size(), before);
}

// Returns the same answer whatever the context and ignores cancellation. It never touches a
// generator, so the tests can tell what the runner itself adds to a predictor's answer.
class FixedPredictor : public Predictor {
public:
    explicit FixedPredictor(std::optional<Suggestion> answer) : answer_(std::move(answer)) {}

protected:
    std::optional<Suggestion> completeContext(const TextContext&, const CancellationToken&) const override {
        return answer_;
    }

private:
    std::optional<Suggestion> answer_;
};

TEST(EvalRunner, PredictorBranch) {
    // Turns the raw-wide strategy into a predictor chain with a fixed answer. The factory captures
    // the answer by value, because it is called after this lambda has returned, and hands a fresh
    // copy to the predictor it creates.
    const auto strategyAnswering = [](std::optional<Suggestion> answer) {
        EvalStrategy s = EvalStrategy::rawWide(GenerationConfig::greedy());
        s.name = "chain";
        s.execution = EvalStrategy::Execution::predictorChain;
        // The test prefix ends in "the ", so this guard would silence the case if the runner
        // applied it. Seeing "office" shown below proves that it does not.
        s.confidence.suppressAfterFunctionWord = true;  // the runner must not apply it
        s.makePredictor = [answer](TextGenerator&) { return std::make_unique<FixedPredictor>(answer); };
        return s;
    };
    ScriptedGenerator g(std::vector<std::string>{}, true, nullptr);
    const EvalCase c = makeCase("a", "I sent it to the ", "office today");

    Suggestion shown;
    shown.text = "office";
    shown.source = "mlx";
    shown.tokensDecoded = 2;
    const StrategyResult answered = EvalRunner::run(strategyAnswering(shown), {c}, g, quick);
    EXPECT_EQ(answered.execution, "predictor-chain");
    EXPECT_EQ(answered.cases[0].suggestion, "office");
    // A predictor returns no separate raw text, so the suggestion's text fills both fields. The
    // token count comes from tokensDecoded.
    EXPECT_EQ(answered.cases[0].raw, "office");
    EXPECT_EQ(answered.cases[0].source, "mlx");
    EXPECT_EQ(answered.cases[0].tokens, 2);
    EXPECT_EQ(answered.cases[0].promptMs, 0);
    // The elapsed time is not scripted here, so the test can only give it a lower bound.
    EXPECT_GE(answered.cases[0].generateMs, 0);
    EXPECT_TRUE(answered.cases[0].shown);
    EXPECT_TRUE(g.requests().empty());

    Suggestion abstained = shown;
    // The text "office" is still set, but the abstention overrides it and the case scores as
    // silence. Source and token count survive, so the cost of a refusal stays visible.
    abstained.abstention = Suggestion::Abstention::lowConfidence;
    const StrategyResult refused = EvalRunner::run(strategyAnswering(abstained), {c}, g, quick);
    EXPECT_EQ(refused.cases[0].suggestion, "");
    EXPECT_EQ(refused.cases[0].source, "mlx");
    EXPECT_EQ(refused.cases[0].tokens, 2);
    EXPECT_EQ(refused.cases[0].failure, FailureTriage::Kind::empty);

    const StrategyResult nothing = EvalRunner::run(strategyAnswering(std::nullopt), {c}, g, quick);
    EXPECT_FALSE(nothing.cases[0].source.has_value());
    EXPECT_EQ(nothing.cases[0].tokens, 0);
}

// The scripted model answers with the start of each case's gold, looked up by
// the request it receives, so the run has real savings and misses to record.
std::unique_ptr<ScriptedGenerator> goldEcho(const std::vector<EvalCase>& cases) {
    // The map is shared with the callback, which outlives this function inside the returned
    // generator. A reference to a local map would dangle.
    auto answers = std::make_shared<std::map<std::string, std::string>>();
    int i = 0;
    for (const EvalCase& c : cases) {
        // The lookup works only if this builds the same request as the strategies under test. With
        // another limit than 2048 the fingerprints could differ and the model would have no
        // answer.
        if (auto request = rawRequest(c.textContext(), 2048)) {
            // Answer lengths cycle from 4 to 23 characters. The counter has already moved on when
            // the next line reads it, so the fifth request gets 4 + 4 = 8 characters and, with i
            // now 5, a leading newline.
            const std::string gold(Unicode::prefix(c.gold, static_cast<std::size_t>(4 + i++ % 20)));
            (*answers)[RequestFingerprint::fingerprint(*request)] = i % 5 == 0 ? "\n" + gold : gold;
        }
    }
    return std::make_unique<ScriptedGenerator>(
        true, nullptr,
        [answers](const GenerationRequest& request, int call) -> std::optional<ScriptedGenerator::Answer> {
            const auto it = answers->find(RequestFingerprint::fingerprint(request));
            if (it == answers->end()) return std::nullopt;
            // The two logprobs average (-0.2 * (call % 7) - 0.5) / 2. Remainders 0 to 2 give -0.25
            // to -0.45 and pass the -0.5 threshold of the gated strategy, while 3 gives -0.55 and
            // falls below it. This makes the gate silence some cases but not others.
            return ScriptedGenerator::Answer{it->second, {-0.2f * static_cast<float>(call % 7), -0.5f}, {1.0f, 0.5f}};
        });
}

TEST(EvalRunner, RecordedRunReplaysExactly) {
    const EvalCorpus corpus = EvalCorpus::load(std::string(MURVEL_SOURCE_DIR) + "/eval/corpus.json");
    const std::vector<EvalCase> cases = corpus.casesIn(Split::dev);
    EvalStrategy::GatePolicy logprob;
    logprob.minAverageLogprob = -0.5;
    CompletionPrompt::CleanPolicy capped;
    capped.maxChars = 12;
    const std::vector<EvalStrategy> strategies{
        EvalStrategy::rawWide(GenerationConfig::greedy()),
        EvalStrategy::rawWideGated(logprob, "gated-lp/-0.50", GenerationConfig::greedy()),
        EvalStrategy::withCleanPolicy(EvalStrategy::rawWide(GenerationConfig::greedy()), "capped/12", capped)};
    RunMeta meta;
    // The hash and split stored here are what ReplayGenerator later compares with its own
    // arguments, so they must describe the cases that are really run.
    meta.corpus = {corpus.path, corpus.sha256, corpus.version, "dev", static_cast<int>(cases.size())};
    meta.startedAt = *parseIsoDate("2024-05-01T09:30:00Z");
    const Options options{true, false, 200, 42};

    const auto live = goldEcho(cases);
    const RunArtifact recorded = EvalRunner::run(cases, strategies, *live, meta, options);
    ASSERT_EQ(recorded.strategies.size(), 3u);
    EXPECT_GT(recorded.strategies[0].aggregate.charsSavedTotal, 100);
    EXPECT_GT(recorded.strategies[0].aggregate.shown, 0);
    // Guards the test itself: if the gate vetoed nothing, the replay would not show that gating
    // decisions are reproduced.
    EXPECT_LT(recorded.strategies[1].aggregate.shown, recorded.strategies[0].aggregate.shown);
    EXPECT_EQ(recorded.comparisons.size(), 8u);

    const testing::TemporaryFolder folder("murvel-replay");
    const std::string path = (folder / "run.json").string();
    // Going through the file puts serialization under test too. A field lost or rounded on the way
    // would show up as a difference in the replay.
    recorded.write(path);
    const RunArtifact loaded = RunArtifact::load(path);

    ReplayGenerator replay(loaded, corpus.sha256, "dev", std::nullopt);
    // Cases, strategies, meta and options are the same as in the live run. The resampling settings
    // matter as well, since the comparisons are checked for exact equality at the end.
    const RunArtifact replayed = EvalRunner::run(cases, strategies, replay, meta, options);
    ASSERT_EQ(replayed.strategies.size(), 3u);
    for (std::size_t s = 0; s < 3; ++s) {
        ASSERT_EQ(replayed.strategies[s].cases.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const RecordedCase& a = recorded.strategies[s].cases[i];
            const RecordedCase& b = replayed.strategies[s].cases[i];
            // Checking case by case before the aggregates makes a failure print the id of the case
            // that differs.
            EXPECT_EQ(a.suggestion, b.suggestion) << a.id;
            EXPECT_EQ(a.outcome(), b.outcome()) << a.id;
            EXPECT_EQ(a.failure, b.failure) << a.id;
            EXPECT_EQ(a.error, b.error) << a.id;
        }
        EXPECT_EQ(recorded.strategies[s].aggregate, replayed.strategies[s].aggregate);
    }
    EXPECT_EQ(recorded.comparisons, replayed.comparisons);
}

}  // namespace
}  // namespace murvel
