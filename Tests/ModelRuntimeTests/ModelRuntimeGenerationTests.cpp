/*
 * Runs real generations on a tiny model and checks how many prompt tokens were reused, trimmed and
 * fed, and that reuse leaves the output unchanged. Most tests share one loaded runtime, so each
 * starts from an empty prompt cache and has to undo the prompt head it sets. The usual pattern is
 * a cold reference run, a run that primes the cache or the head, and a comparison of the two
 * results. Stop strings, cancellation, chat parts and a failing chat template are covered as well.
 */
#include "ModelRuntime/ModelRuntime.hpp"

#include "Support/RuntimeHarness.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace murvel {

using CacheReuse = ModelRuntime::CacheReuse;

namespace {

// One loaded runtime shared by the generation tests; loading is the slow part.
class ModelRuntimeGeneration : public ::testing::Test {
protected:
    // Only builds the runtime; the model itself is loaded by the first generation and then stays
    // for the tests that follow. Nothing in this fixture advances the manual clock, so the 120 s
    // idle unload does not come due between tests.
    static void SetUpTestSuite() {
        base_ = new testing::TemporaryFolder();
        model_ = new ModelRuntime(ModelChoice::uncatalogued("test-org/tiny-qwen2"), base_->path(), 120,
                                  ModelRuntime::Parts{std::make_shared<testing::FolderDownloader>(), nullptr,
                                                      std::make_shared<ManualRuntimeClock>()});
    }
    static void TearDownTestSuite() {
        // The runtime goes before the folder whose path it was given.
        delete model_;
        delete base_;
    }
    // Without the reset, the counts of a test's first run would depend on the prompt of the test
    // before it.
    void SetUp() override { model_->resetPromptCache(); }
    // Done here and not at the end of a test, so that the mode is restored even when an assertion
    // leaves the test early.
    void TearDown() override { model_->setCacheReuseMode(PromptCacheSession::ReuseMode::normal); }

    static GenerationConfig greedy(std::int64_t maxTokens = 6) { return GenerationConfig(maxTokens, 0, 1); }
    // Returns the reuse figures of the generation it has just run and drops the text. The
    // dereference relies on that generation having completed.
    static CacheReuse run(const std::string& prompt, std::int64_t maxTokens = 3) {
        model_->generate(prompt, greedy(maxTokens), nullptr);
        return *model_->lastCacheReuse();
    }

    static testing::TemporaryFolder* base_;
    static ModelRuntime* model_;
};

testing::TemporaryFolder* ModelRuntimeGeneration::base_ = nullptr;
ModelRuntime* ModelRuntimeGeneration::model_ = nullptr;

const std::string sentence = "The quick brown fox jumps over the lazy dog";

}  // namespace

TEST_F(ModelRuntimeGeneration, ReusesTheSharedPrefixBetweenPrompts) {
    CacheReuse first = run(sentence);
    int t = first.promptTokens;
    // The fields are, in order, prompt, reused, trimmed and fed tokens, then whether the cache was
    // rebuilt. Reused and fed tokens add up to the prompt.
    EXPECT_EQ(first, (CacheReuse{t, 0, 0, t, false}));

    // The same prompt again: everything but the last token is kept.
    EXPECT_EQ(run(sentence), (CacheReuse{t, t - 1, 1, 1, false}));

    // One more word: only its tokens are fed, nothing is trimmed.
    CacheReuse extended = run(sentence + " and");
    // This holds because the longer text begins with the same t tokens; the appended word does not
    // change how the sentence is split.
    EXPECT_EQ(extended.reusedTokens, t);
    EXPECT_EQ(extended.trimmedTokens, 0);
    EXPECT_EQ(extended.fedTokens, extended.promptTokens - t);
    EXPECT_FALSE(extended.rebuilt);

    // Nothing in common: the whole cache goes, every token is fed.
    CacheReuse other = run("Completely unrelated words here");
    EXPECT_EQ(other.reusedTokens, 0);
    // The trimmed count equals the previous prompt alone, so the tokens generated after that
    // prompt were no longer in the cache.
    EXPECT_EQ(other.trimmedTokens, extended.promptTokens);
    EXPECT_EQ(other.fedTokens, other.promptTokens);

    auto layers = model_->cacheDiagnostics();
    ASSERT_FALSE(layers.empty());
    for (const auto& layer : layers) {
        // The offset stops at the prompt length although three more tokens were allowed, and a
        // growing cache has no maximum size.
        EXPECT_EQ(layer, (ModelRuntime::CacheLayerInfo{"GrowingKVCache", other.promptTokens, std::nullopt}));
    }
    model_->resetPromptCache();
    EXPECT_TRUE(model_->cacheDiagnostics().empty());
}

TEST_F(ModelRuntimeGeneration, CacheReuseSwitch) {
    int t = run(sentence).promptTokens;
    model_->setCacheReuseMode(PromptCacheSession::ReuseMode::off);
    // The cache holds this very prompt, yet with reuse off it is rebuilt and all t tokens are fed.
    EXPECT_EQ(run(sentence), (CacheReuse{t, 0, 0, t, true}));
    model_->setCacheReuseMode(PromptCacheSession::ReuseMode::normal);
    // The run with reuse off still left its rows behind, so the next normal run can use them.
    EXPECT_EQ(run(sentence), (CacheReuse{t, t - 1, 1, 1, false}));
    model_->setCacheReuseMode(PromptCacheSession::ReuseMode::corruptTrim);
    // This mode claims t - 1 reused tokens but trims none. The cache still holds t rows when the
    // last token is fed, so it grows to t + 1 with one stale row inside.
    EXPECT_EQ(run(sentence), (CacheReuse{t, t - 1, 0, 1, false}));
    model_->setCacheReuseMode(PromptCacheSession::ReuseMode::normal);
    // The stale token was trimmed back off with the generated ones.
    EXPECT_EQ(model_->cacheDiagnostics().front().offset, t);
}

TEST_F(ModelRuntimeGeneration, CachedAndColdGenerationsAgree) {
    // Primes the cache, so that the next prompt starts from the rows of the sentence.
    model_->generate(sentence, greedy(), nullptr);
    auto warm = model_->generate(sentence + " again", greedy(), nullptr);
    model_->resetPromptCache();
    auto cold = model_->generate(sentence + " again", greedy(), nullptr);
    EXPECT_EQ(warm.text, cold.text);
    EXPECT_GT(cold.tokenCount, 0);
    // Each generated token has one log-probability and one margin, so both lists have to be as
    // long as the token count.
    EXPECT_EQ(cold.tokenLogprobs.size(), std::size_t(cold.tokenCount));
    EXPECT_EQ(cold.tokenMargins.size(), std::size_t(cold.tokenCount));
    for (float lp : cold.tokenLogprobs) EXPECT_LE(lp, 0.0f);
    for (float m : cold.tokenMargins) EXPECT_GE(m, 0.0f);
}

// The head's rows come from a generation that fed them; a prompt after a reset starts from them and gives
// the bits of a cold run.
TEST_F(ModelRuntimeGeneration, APromptAfterAResetStartsFromTheHead) {
    const std::string head = "The quick brown fox";
    // The reference has to run before the head is set; at this point the cache is empty as well,
    // so nothing is reused.
    const auto cold = model_->generate(sentence + " again", greedy(), nullptr);
    // A token count needs a loaded model, which the generation above ensures. If there were none,
    // -1 would match no real count and the checks below would fail.
    const int headTokens = model_->tokenCount(head).value_or(-1);

    model_->setPromptHead(head);
    // Setting the head only names the text; this run feeds its tokens and so supplies the rows.
    run(sentence);
    model_->resetPromptCache();
    EXPECT_TRUE(model_->cacheDiagnostics().empty());
    const auto fromHead = model_->generate(sentence + " again", greedy(), nullptr);
    const CacheReuse reuse = *model_->lastCacheReuse();
    EXPECT_EQ(reuse.headTokens, headTokens);
    // Rows taken from the head count as reused too. The cache was just emptied, so they are the
    // only ones.
    EXPECT_EQ(reuse.reusedTokens, headTokens);
    EXPECT_EQ(reuse.fedTokens, reuse.promptTokens - headTokens);
    EXPECT_EQ(fromHead.text, cold.text);
    // Compared for exact equality, not within a tolerance: starting from stored rows must not
    // change a single value.
    EXPECT_EQ(fromHead.tokenLogprobs, cold.tokenLogprobs);
    EXPECT_EQ(fromHead.tokenMargins, cold.tokenMargins);

    // A prompt that shares more with the cache than with the head keeps the cache; one that shares none
    // of the head feeds everything; with reuse off the head is not used either.
    EXPECT_EQ(run(sentence + " again").headTokens, 0);
    EXPECT_EQ(run("Completely unrelated words here").headTokens, 0);
    // The cache now holds the unrelated prompt, which shares nothing with the sentence, so the
    // head is the better start.
    EXPECT_EQ(run(sentence).headTokens, headTokens);
    model_->setCacheReuseMode(PromptCacheSession::ReuseMode::off);
    model_->resetPromptCache();
    // The two calls may run in either order. With reuse off both feed the whole prompt, so the
    // order makes no difference.
    EXPECT_EQ(run(sentence).fedTokens, run(sentence).promptTokens);
    model_->setCacheReuseMode(PromptCacheSession::ReuseMode::normal);
    // The fixture resets the cache and the mode but not the head, so a head left here would alter
    // the counts of later tests.
    model_->setPromptHead("");
    model_->resetPromptCache();
    EXPECT_EQ(run(sentence).headTokens, 0);
}

// A head that changes keeps the rows it shares with the last one and takes the rest from the next prompt
// that holds them; a prompt started from either gives the bits of a cold run.
TEST_F(ModelRuntimeGeneration, AChangedHeadKeepsTheRowsItSharesAndGrows) {
    // The two fields have only "The quick brown fox" in common; the rows after it differ and
    // cannot be carried over.
    const std::string fieldA = "The quick brown fox jumps over", fieldB = "The quick brown fox walks past";
    const std::string promptB = fieldB + " the lazy dog";
    model_->setPromptHead("");
    const auto cold = model_->generate(promptB, greedy(), nullptr);
    const int shared = model_->tokenCount("The quick brown fox").value_or(-1);
    const int headB = model_->tokenCount(fieldB).value_or(-1);
    // If the whole head were no longer than the shared part, the two head counts checked below
    // could not be told apart.
    ASSERT_GT(headB, shared);

    model_->setPromptHead(fieldA);
    run(fieldA + " the lazy dog");
    model_->setPromptHead(fieldB);
    // Empties the cache filled by the first field, so that the rows reused next can come only from
    // the head.
    model_->resetPromptCache();
    const auto partly = model_->generate(promptB, greedy(), nullptr);
    // Only the shared rows are there at first. This same generation feeds the remainder of the
    // second field, which completes the head for the run after the next reset.
    EXPECT_EQ(model_->lastCacheReuse()->headTokens, shared);
    model_->resetPromptCache();
    const auto whole = model_->generate(promptB, greedy(), nullptr);
    EXPECT_EQ(model_->lastCacheReuse()->headTokens, headB);
    for (const GenerationOutput* output : {&partly, &whole}) {
        EXPECT_EQ(output->text, cold.text);
        EXPECT_EQ(output->tokenLogprobs, cold.tokenLogprobs);
        EXPECT_EQ(output->tokenMargins, cold.tokenMargins);
    }
    model_->setPromptHead("");
}

TEST_F(ModelRuntimeGeneration, StopsAtStopStringsAndStreamsProgress) {
    auto free = model_->generate(sentence, greedy(12), nullptr);
    // With at least 6 characters, the two taken from the middle lie inside the text: for length 6
    // they are at positions 3 and 4.
    ASSERT_GE(free.text.size(), 6u);
    std::string stop = free.text.substr(free.text.size() / 2, 2);
    GenerationConfig config = greedy(12);
    config.stopStrings = {stop};

    std::vector<std::string> partials;
    auto stopped = model_->generate(sentence, config, [&](const PartialGeneration& p) { partials.push_back(p.text); });
    // The stop string may also occur before the middle, so the expected cut is at its first
    // occurrence, not where it was taken from. The stop string itself is left out of the text.
    EXPECT_EQ(stopped.text, free.text.substr(0, free.text.find(stop)));
    EXPECT_LT(stopped.tokenCount, free.tokenCount);
    // Progress comes after every token that did not stop the generation, each extending the last.
    EXPECT_EQ(partials.size(), std::size_t(stopped.tokenCount - 1));
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the earlier text is a prefix.
    for (std::size_t i = 1; i < partials.size(); ++i) EXPECT_EQ(partials[i].rfind(partials[i - 1], 0), 0u);
}

TEST_F(ModelRuntimeGeneration, CancellationEndsTheGeneration) {
    CancellationSource source;
    // Cancelled before the generation begins, so not even a first token is produced. The call
    // returns an empty result and does not throw.
    source.cancel();
    auto output = model_->generate(sentence, greedy(8), nullptr, source.token());
    EXPECT_EQ(output.tokenCount, 0);
    EXPECT_EQ(output.text, "");
}

TEST_F(ModelRuntimeGeneration, ChatPartsAndRequestsOfEveryKind) {
    CompletionPrompt::PromptParts parts{"You complete text.", "Continue this.", "Dear Sam, thanks"};
    auto output = model_->generate(parts, greedy(4));
    EXPECT_GT(output.tokenCount, 0);
    int progressCalls = 0;
    auto viaRequest = model_->generateIfReady(GenerationRequest::parts(parts), greedy(4),
                                              [&](const PartialGeneration&) { ++progressCalls; });
    // There is a result because the direct generation above has already loaded the model; an
    // unloaded runtime would return nothing here.
    ASSERT_TRUE(viaRequest);
    EXPECT_EQ(viaRequest->text, output.text);
    EXPECT_EQ(progressCalls, 0);  // chat parts report no progress

    auto raw = model_->generate(GenerationRequest::prompt(sentence), greedy(4));
    AssembledPrompt assembled;
    assembled.text = sentence;
    auto fromAssembled = model_->generateIfReady(GenerationRequest::assembled(assembled), greedy(4),
                                                 [&](const PartialGeneration&) { ++progressCalls; });
    ASSERT_TRUE(fromAssembled);
    EXPECT_EQ(fromAssembled->text, raw.text);
    // The counter is still 0 from the chat request, so any call counted here comes from the
    // assembled prompt.
    EXPECT_GT(progressCalls, 0);
    EXPECT_EQ(model_->tokenCount(sentence), model_->lastCacheReuse()->promptTokens);
}

namespace {

// A tokenizer whose chat template always fails.
class TemplateFreeTokenizer final : public LanguageModelTokenizer {
public:
    explicit TemplateFreeTokenizer(std::shared_ptr<LanguageModelTokenizer> inner) : inner_(std::move(inner)) {}
    std::vector<std::int32_t> encode(std::string_view t, bool s) const override { return inner_->encode(t, s); }
    std::string decode(std::span<const std::int32_t> ids, bool s) const override { return inner_->decode(ids, s); }
    std::optional<std::int32_t> convertTokenToId(std::string_view t) const override {
        return inner_->convertTokenToId(t);
    }
    std::optional<std::string> convertIdToToken(std::int32_t id) const override { return inner_->convertIdToToken(id); }
    std::optional<std::string> bosToken() const override { return inner_->bosToken(); }
    std::optional<std::string> eosToken() const override { return inner_->eosToken(); }
    std::optional<std::string> unknownToken() const override { return inner_->unknownToken(); }
    std::vector<std::int32_t> applyChatTemplate(const nlohmann::json&, const nlohmann::json&,
                                                const nlohmann::json&) const override {
        // This error is what makes the runtime turn to the plain-text framing.
        throw MissingChatTemplateError();
    }
    std::shared_ptr<LanguageModelTokenizer> inner_;
};

class TemplateFreeLoader final : public TokenizerLoader {
public:
    std::shared_ptr<LanguageModelTokenizer> load(const std::filesystem::path& folder) const override {
        return std::make_shared<TemplateFreeTokenizer>(HuggingFaceTokenizerLoader().load(folder));
    }
};

}  // namespace

// A head set before the load is fed while loading: the first prompt already finds it.
TEST(ModelRuntimePromptHead, IsFedWhileTheModelLoads) {
    testing::TemporaryFolder base;
    ModelRuntime model(ModelChoice::uncatalogued("test-org/tiny-qwen2"), base.path(), 120,
                       ModelRuntime::Parts{std::make_shared<testing::FolderDownloader>(), nullptr,
                                           std::make_shared<ManualRuntimeClock>()});
    // No model is loaded yet, so the head text has to be kept until the load can turn it into
    // tokens.
    model.setPromptHead("The quick brown fox");
    model.generate(sentence, GenerationConfig(3, 0, 1), nullptr);
    const int headTokens = model.tokenCount("The quick brown fox").value_or(-1);
    const CacheReuse reuse = *model.lastCacheReuse();
    // A first prompt has no earlier generation to reuse, so these rows can only come from the head
    // fed during the load.
    EXPECT_EQ(reuse.reusedTokens, headTokens);
    EXPECT_EQ(reuse.fedTokens, reuse.promptTokens - headTokens);
}

TEST(ModelRuntimeChatFallback, FramesPartsAsPlainTextWhenTheTemplateFails) {
    testing::TemporaryFolder base;
    ModelRuntime model(
        ModelChoice::uncatalogued("test-org/tiny-qwen2"), base.path(), 120,
        ModelRuntime::Parts{std::make_shared<testing::FolderDownloader>(), std::make_shared<TemplateFreeLoader>(),
                            std::make_shared<ManualRuntimeClock>()});
    CompletionPrompt::PromptParts parts{"System text", "User text", "The prefix"};
    model.generate(parts, GenerationConfig(2, 0, 1));
    auto tokenizer = TemplateFreeLoader().load(testing::tinyModelFolder());
    // The system text, a blank line, the user text and a newline are encoded together, and the
    // prefix separately with the flag off. Encoding it all as one string could merge tokens across
    // the seam and give a different count.
    auto expected =
        tokenizer->encode("System text\n\nUser text\n", true).size() + tokenizer->encode("The prefix", false).size();
    EXPECT_EQ(std::size_t(model.lastCacheReuse()->promptTokens), expected);
}

}  // namespace murvel
