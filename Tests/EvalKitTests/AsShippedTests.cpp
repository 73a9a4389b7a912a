/*
 * Pins the as-shipped evaluation strategies to the setup they must mirror, then runs one through
 * the runner with a scripted generator in place of a model. The first test compares a strategy
 * field by field with a ShippedSetup built from the same arguments. The later tests hand a
 * strategy and a hand-made case to EvalRunner::run, then read the recorded cases and the error
 * count.
 */
#include "EvalKit/EvalRunner.hpp"
#include "EvalKit/ScriptedGenerator.hpp"
#include "MurvelBase/Error.hpp"
#include "MurvelCore/ModelCatalog.hpp"
#include "PredictionEngine/ShippedSetup.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

// The ULL suffix keeps the shift in 64 bits, since 8 << 30 is 8589934592 and does not fit a 32-bit
// int. Strategies and setup share this one choice, so a mismatch between them cannot come from the
// model.
const ModelChoice instruct = ModelCatalog::defaultChoice(8ULL << 30);

TEST(AsShipped, MirrorsTheShippedSetup) {
    const EvalStrategy s = EvalStrategy::asShipped(1, std::nullopt, std::nullopt, CompletionLength::medium, "", {},
                                                   false, "as-shipped", instruct);
    const ShippedSetup setup(instruct, 1, CompletionLength::medium, "", {});
    EXPECT_EQ(s.execution, EvalStrategy::Execution::predictorChain);
    // The model argument above is nullopt, so the strategy names no model of its own; instruct
    // goes in only as the last argument.
    EXPECT_FALSE(s.model.has_value());
    EXPECT_EQ(s.config, setup.config);
    EXPECT_EQ(s.config.maxTokens, 20);
    EXPECT_EQ(s.config.repetitionPenalty, 1.1f);
    EXPECT_EQ(s.config.seed, 1u);
    EXPECT_EQ(s.cleanPolicy, cleanPolicy(CompletionLength::medium));
    EXPECT_EQ(s.confidence, setup.confidence);
    EXPECT_EQ(s.promptBuilder, setup.mode == ModelPredictor::Mode::assembled ? "assembled" : "raw-wide");
    ASSERT_TRUE(s.makePredictor);

    TextContext context;
    context.textBeforeCursor = "Thanks for the update, I will send the report by ";
    // Comparing whole requests also catches a difference that none of the field checks above
    // names.
    EXPECT_EQ(s.makeRequest(context), setup.request(context));

    const EvalStrategy base = EvalStrategy::gemma4BaseShipped(1, EvalStrategy::GatePolicy::off());
    EXPECT_EQ(base.promptBuilder, "assembled");
    EXPECT_EQ(base.model->id, ModelCatalog::gemma4E2BBase().id);
    EXPECT_EQ(base.confidence, EvalStrategy::GatePolicy::off());

    const EvalStrategy sampled = EvalStrategy::asShippedSampled(std::nullopt, "as-shipped-sampled", instruct);
    EXPECT_EQ(sampled.config.temperature, 0.3f);
    EXPECT_EQ(sampled.config.topP, 0.95f);
    EXPECT_EQ(sampled.config.maxTokens, 20);

    // The flag can turn typo suppression on over a policy that has it off, and below, a false flag
    // leaves a policy's own setting on. Either one is enough.
    EvalStrategy::GatePolicy typoOff = EvalStrategy::GatePolicy::off();
    EXPECT_TRUE(EvalStrategy::asShipped(1, typoOff, instruct, CompletionLength::medium, "", {}, true, "t")
                    .confidence.suppressOnSuspectedTypo);
    EvalStrategy::GatePolicy typoOn;
    typoOn.suppressOnSuspectedTypo = true;
    EXPECT_TRUE(EvalStrategy::asShipped(1, typoOn, instruct, CompletionLength::medium, "", {}, false, "t")
                    .confidence.suppressOnSuspectedTypo);

    const auto standard = EvalStrategy::standard(instruct);
    // An assertion rather than an expectation, because the next lines index into the list.
    ASSERT_EQ(standard.size(), 2u);
    EXPECT_EQ(standard[0].name, "raw-wide");
    EXPECT_EQ(standard[1].name, "as-shipped");
}

EvalCase emailCase() {
    EvalCase c;
    c.id = "a";
    c.documentID = "d";
    c.domain = "email";
    c.prefix = "Thanks for the update, I will send the report by ";
    c.gold = "Friday morning";
    // Classified from the prefix rather than set by hand, so the two stay in step when the prefix
    // changes.
    c.caretType = CaretTypes::classify(c.prefix);
    return c;
}

TEST(AsShipped, RunsThePredictorChainInTheRunner) {
    const EvalCase c = emailCase();
    EvalStrategy::GatePolicy none = EvalStrategy::GatePolicy::off();
    const EvalStrategy s =
        EvalStrategy::asShipped(1, none, std::nullopt, CompletionLength::medium, "", {}, false, "as-shipped", instruct);
    // The scripted text runs past the gold "Friday morning", so the checks below pin only how the
    // suggestion starts and that it saves characters.
    ScriptedGenerator g(ScriptedGenerator::Always{"Friday morning at the latest", {-0.1f, -0.2f}, {2.0f, 2.0f}}, true);
    const StrategyResult result = EvalRunner::run(s, {c}, g, EvalRunner::Options{true, false, 10, 1});
    ASSERT_EQ(result.cases.size(), 1u);
    const RecordedCase& r = result.cases[0];
    EXPECT_EQ(r.source, "mlx");
    EXPECT_FALSE(r.suggestion.empty());
    EXPECT_TRUE(r.suggestion.starts_with("Friday"));
    EXPECT_GT(r.charsSaved, 0);
    EXPECT_EQ(r.promptSha256.size(), 64u);
    EXPECT_EQ(result.execution, "predictor-chain");
    // One case must cost exactly one generation.
    EXPECT_EQ(g.requests().size(), 1u);
}

// The chain answers from its dictionary when the model fails or is not ready; the run still
// counts the model's failure, so a broken model never reads as a clean as-shipped run.
TEST(AsShipped, AFailingOrAbsentModelIsACountedErrorThoughTheFallbackAnswers) {
    const EvalCase c = emailCase();
    const EvalStrategy s = EvalStrategy::asShipped(1, EvalStrategy::GatePolicy::off(), std::nullopt,
                                                   CompletionLength::medium, "", {}, false, "as-shipped", instruct);
    ScriptedGenerator failing(true, std::make_exception_ptr(Error("The local model was not found")), nullptr);
    // Not ready at once, and failing once asked to get ready: a model that cannot load.
    ScriptedGenerator notReady(false, std::make_exception_ptr(Error("load error")), nullptr);
    // Both generators meet the same checks; the pointer compared below tells which message to
    // expect.
    for (auto* g : {&failing, &notReady}) {
        const StrategyResult result = EvalRunner::run(s, {c, c}, *g, EvalRunner::Options{true, false, 10, 1});
        ASSERT_EQ(result.cases.size(), 2u);
        // The same case runs twice, so a count of 2 shows that errors are counted per case and not
        // once per run.
        EXPECT_EQ(result.aggregate.generationErrors, 2);
        EXPECT_EQ(result.cases[0].error, g == &failing ? "The local model was not found" : "load error");
    }
    // A model that answers leaves no error.
    ScriptedGenerator answering(ScriptedGenerator::Always{"Friday morning", {-0.1f}, {2.0f}}, true);
    EXPECT_EQ(EvalRunner::run(s, {c}, answering, EvalRunner::Options{true, false, 10, 1}).aggregate.generationErrors,
              0);
}

}  // namespace
}  // namespace murvel
