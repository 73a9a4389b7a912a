// A run end to end on a real (tiny) model: corpus cases, raw prompts, the
// local engine's generation loop, cleaning, scoring and the run file.

#include "EvalKit/EvalCorpus.hpp"
#include "EvalKit/EvalRunner.hpp"
#include "EvalKit/ReplayGenerator.hpp"
#include "ModelRuntime/ModelRuntime.hpp"
#include "LocalLM/Generation.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "MurvelCore/GenerationStop.hpp"
#include "Tokenizers/Tokenizer.hpp"
#include "TestSupport/FixtureDownloader.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <set>

namespace murvel {
namespace {

// The engine behind the text-generator interface, prefilling every request
// from scratch.
class EngineGenerator : public TextGenerator {
public:
    // End tokens are gathered from both the model's config and the tokenizer, since either may
    // name some; the set drops duplicates.
    explicit EngineGenerator(const std::filesystem::path& folder)
        : tokenizer_(Tokenizer::load(folder)), model_(loadModel(folder)) {
        for (int id : model_->config().eosTokenIds) endOfSequence_.insert(id);
        if (auto eos = tokenizer_.eosTokenId()) endOfSequence_.insert(*eos);
    }

protected:
    // Encodes the raw prompt, runs the token iterator until an end token, a stop string or the
    // token limit, and returns the trimmed text with its counts and times. A request without a raw
    // prompt throws instead of being answered with something else.
    GenerationOutput generateOutput(const GenerationRequest& request, const GenerationConfig& config,
                                    const CancellationToken&) override {
        if (!request.promptText()) throw Error("This test generator continues raw prompts only.");
        GenerateParameters parameters;
        parameters.maxTokens = static_cast<int>(config.maxTokens);
        parameters.sampling.temperature = config.temperature;
        parameters.sampling.topP = config.topP;
        // The iterator gets a plain pointer to the processor and a reference to the model, so the
        // processor is held in a local that outlives the generation loop.
        auto processor = makeLogitProcessor(parameters.sampling);
        KVCacheList cache = model_->newCache();
        TokenIterator iterator(tokenizer_.encode(*request.promptText(), false), *model_, cache, parameters,
                               processor.get(), Sampler(parameters.sampling));
        const auto result = murvel::generate(iterator, endOfSequence_, [&](const std::vector<std::int32_t>& tokens) {
            // Stop strings are looked for in the decoded text, not among token ids, because a stop
            // string need not line up with token boundaries.
            return GenerationStop::shouldStop(tokenizer_.decode(tokens, true), config.stopStrings, false)
                       ? GenerateDisposition::stop
                       : GenerateDisposition::more;
        });
        GenerationOutput output;
        // Generation can halt with the stop string already in the text, so the text is trimmed
        // afterwards. The token count is taken from the untrimmed result and can cover more than
        // the returned text shows.
        output.text = GenerationStop::trim(tokenizer_.decode(result.tokens, true), config.stopStrings, false);
        output.tokenCount = static_cast<std::int64_t>(result.tokens.size());
        output.promptTime = result.promptTime;
        output.generateTime = result.generateTime;
        return output;
    }
    // The model is loaded in the constructor, so this generator is ready from the start and never
    // answers with an empty optional.
    std::optional<GenerationOutput> generateOutputIfReady(const GenerationRequest& request,
                                                          const GenerationConfig& config,
                                                          const CancellationToken& cancellation) override {
        return generateOutput(request, config, cancellation);
    }
    // Each request builds its own cache in generateOutput, so there is no retained state to drop
    // and counting the call is enough.
    void resetRetainedCache() noexcept override { ++resets_; }

private:
    Tokenizer tokenizer_;
    std::shared_ptr<LanguageModel> model_;
    std::set<std::int32_t> endOfSequence_;
    int resets_ = 0;
};

// Runs two raw strategies on up to four dev cases, then feeds the recorded run back through a
// replay generator and expects the same outputs without the model.
TEST(EngineRun, RawStrategiesOverCorpusCasesOnTheTinyModel) {
    const EvalCorpus corpus = EvalCorpus::load(std::string(MURVEL_SOURCE_DIR) + "/eval/corpus.json");
    std::vector<EvalCase> cases;
    for (const EvalCase& c : corpus.casesIn(Split::dev)) {
        if (cases.size() < 4 && c.caretType != CaretType::shortPrefix) cases.push_back(c);
    }
    EngineGenerator engine(std::string(MURVEL_FIXTURES_DIR) + "/models/tiny-qwen2-4bit");
    GenerationConfig config = GenerationConfig::greedy();
    // Eight tokens per case keep the run short, and the greedy config keeps random sampling out of
    // it.
    config.maxTokens = 8;
    const std::vector<EvalStrategy> strategies{EvalStrategy::rawWide(config), EvalStrategy::contextWindow(512, config)};
    RunMeta meta;
    meta.corpus = {corpus.path, corpus.sha256, 1, "dev", static_cast<int>(cases.size())};
    const RunArtifact run = EvalRunner::run(cases, strategies, engine, meta, EvalRunner::Options{true, true, 100, 42});

    // The replay part below indexes strategies[0] and its cases, so a wrong size has to end the
    // test here.
    ASSERT_EQ(run.strategies.size(), 2u);
    for (const StrategyResult& result : run.strategies) {
        ASSERT_EQ(result.cases.size(), cases.size());
        EXPECT_EQ(result.aggregate.generationErrors, 0);
        for (const RecordedCase& c : result.cases) {
            // The message is evaluated only when the check fails, which is when error holds a
            // value; the dereference never touches an empty optional.
            EXPECT_FALSE(c.error.has_value()) << *c.error;
            EXPECT_GT(c.tokens, 0) << c.id;
            EXPECT_GT(c.generateMs, 0) << c.id;
            EXPECT_EQ(c.promptSha256.size(), 64u);
        }
    }
    // The recording answers a replay of the same strategy with the same outputs.
    const RunArtifact reloaded = RunArtifact::decode(run.encoded(), "engine run");
    // The replay is built with the same corpus hash and split name that went into meta, and
    // "raw-wide" picks the recording of strategies[0], the only strategy run again.
    ReplayGenerator replay(reloaded, corpus.sha256, "dev", std::string("raw-wide"));
    const RunArtifact replayed =
        EvalRunner::run(cases, {strategies[0]}, replay, meta, EvalRunner::Options{true, false, 100, 42});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Raw text and scored outcome must both match: the first shows the recording was returned
        // unchanged, the second that scoring it again gives the same verdict. Times are not
        // compared.
        EXPECT_EQ(replayed.strategies[0].cases[i].raw, run.strategies[0].cases[i].raw);
        EXPECT_EQ(replayed.strategies[0].cases[i].outcome(), run.strategies[0].cases[i].outcome());
    }
}

using testing::FixtureDownloader;

// Runs the standard strategies through ModelRuntime itself instead of the small generator above,
// with the same tiny kind of model, so the chain used by "as-shipped" is covered too.
TEST(EngineRun, StandardStrategiesThroughTheModelRuntime) {
    const EvalCorpus corpus = EvalCorpus::load(std::string(MURVEL_SOURCE_DIR) + "/eval/corpus.json");
    std::vector<EvalCase> cases;
    for (const EvalCase& c : corpus.casesIn(Split::dev)) {
        if (cases.size() < 3 && c.caretType == CaretType::wordStart) cases.push_back(c);
    }
    const ModelChoice choice("test-org/tiny-qwen2-base", "Tiny", 1, true, ModelFamily::qwen2);
    // A private base: the runtime keeps its repacked weights' cache file below it.
    const testing::TemporaryFolder base("murvel-engine-run");
    ModelRuntime runtime(choice, base.path(), 120,
                         ModelRuntime::Parts{std::make_shared<FixtureDownloader>(), nullptr, nullptr});
    std::vector<EvalStrategy> strategies = EvalStrategy::standard(choice);
    // Only the first strategy is shortened; "as-shipped" keeps the settings that standard() gave
    // it.
    strategies[0].config.maxTokens = 8;
    RunMeta meta;
    meta.model = {choice.id, choice.displayName, choice.isBaseModel};
    meta.corpus = {corpus.path, corpus.sha256, 1, "dev", static_cast<int>(cases.size())};
    // The warm-up loads the model, so the shipped chain finds it resident.
    const RunArtifact run = EvalRunner::run(cases, strategies, runtime, meta, EvalRunner::Options{true, true, 100, 42});
    ASSERT_EQ(run.strategies.size(), 2u);
    EXPECT_EQ(run.strategies[1].name, "as-shipped");
    EXPECT_EQ(run.strategies[1].execution, "predictor-chain");
    EXPECT_EQ(run.strategies[1].promptBuilder, "assembled");
    for (const RecordedCase& c : run.strategies[0].cases) {
        EXPECT_FALSE(c.error.has_value()) << *c.error;
        EXPECT_GT(c.tokens, 0) << c.id;
    }
    int fromModel = 0;
    for (const RecordedCase& c : run.strategies[1].cases) {
        EXPECT_FALSE(c.error.has_value());
        EXPECT_EQ(c.promptSha256.size(), 64u);
        // A case with no source compares unequal and adds 0. The chain may answer some cases from
        // elsewhere, so the check after the loop asks for one model answer, not for all of them.
        fromModel += c.source == std::optional<std::string>("mlx");
    }
    EXPECT_GT(fromModel, 0);
    EXPECT_EQ(run.comparisons.size(), 4u);
    // Encoding, decoding and encoding again must give the same bytes, so decoding may not lose or
    // alter anything that the encoder writes.
    EXPECT_TRUE(RunArtifact::decode(run.encoded(), "live run").encoded() == run.encoded());
}

}  // namespace
}  // namespace murvel
