#include "EvalKit/ReplayGenerator.hpp"
#include "EvalKit/RequestFingerprint.hpp"
#include "EvalKit/ScriptedGenerator.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

const GenerationConfig config = GenerationConfig::greedy();

TEST(ScriptedGenerator, AnswersItsScriptThenEmptyTexts) {
    ScriptedGenerator g(std::vector<std::string>{"abcdefg", "b"}, true, nullptr);
    EXPECT_EQ(g.generate(GenerationRequest::prompt("x"), config).text, "abcdefg");
    // The second answer is "b", and one character is too short to count as a token under the
    // generator's estimate from text length.
    EXPECT_EQ(g.generate(GenerationRequest::prompt("y"), config).tokenCount, 0);
    // Running past the end of the script is no error: the text is empty, but the usual fixed
    // timings remain. They are in seconds, so the runner records them as 10 and 50 milliseconds.
    const GenerationOutput third = g.generate(GenerationRequest::prompt("z"), config);
    EXPECT_EQ(third.text, "");
    EXPECT_EQ(third.tokenCount, 0);
    EXPECT_EQ(third.promptTime, 0.01);
    EXPECT_EQ(third.generateTime, 0.05);
    ASSERT_EQ(g.requests().size(), 3u);
    EXPECT_EQ(g.requests()[2], GenerationRequest::prompt("z"));
    // A reset is only counted here. The request log must survive it, since tests read both after a
    // run.
    g.resetPromptCache();
    g.resetPromptCache();
    EXPECT_EQ(g.resetCount(), 2);
    EXPECT_EQ(g.requests().size(), 3u);

    ScriptedGenerator withLogprobs(ScriptedGenerator::Outputs{{"abcdefg", {-0.5f}}}, true, nullptr);
    const GenerationOutput first = withLogprobs.generate(GenerationRequest::prompt("x"), config);
    EXPECT_EQ(first.tokenCount, 1);
    // Logprobs given in the script are passed through unchanged, and margins that were not given
    // stay empty.
    EXPECT_EQ(first.tokenLogprobs, std::vector<float>{-0.5f});
    EXPECT_TRUE(first.tokenMargins.empty());
}

TEST(ScriptedGenerator, NotReadyAndFailing) {
    ScriptedGenerator idle(ScriptedGenerator::Always{"hi", {}, {}}, false);
    // When the model is not ready, generateIfReady returns nothing and logs no request, with or
    // without a callback for partial output. Plain generate does not look at readiness and answers
    // below.
    EXPECT_FALSE(idle.generateIfReady(GenerationRequest::prompt("x"), config).has_value());
    EXPECT_FALSE(idle.generateIfReady(GenerationRequest::prompt("x"), config, [](const PartialGeneration&) {}));
    EXPECT_TRUE(idle.requests().empty());
    EXPECT_EQ(idle.generate(GenerationRequest::prompt("x"), config).text, "hi");
    EXPECT_EQ(idle.requests().size(), 1u);

    const auto failure = std::make_exception_ptr(Error("model exploded"));
    ScriptedGenerator failing(std::vector<std::string>{"a"}, true, failure);
    EXPECT_THROW(failing.generate(GenerationRequest::prompt("x"), config), Error);
    EXPECT_THROW(failing.generateIfReady(GenerationRequest::prompt("x"), config), Error);
    // The failure is thrown before the request is logged, so a failed call leaves no entry.
    EXPECT_TRUE(failing.requests().empty());
    ScriptedGenerator failingIdle(std::vector<std::string>{"a"}, false, failure);
    // Readiness is checked before the failure, so an idle generator returns nothing instead of
    // throwing.
    EXPECT_NO_THROW(EXPECT_FALSE(failingIdle.generateIfReady(GenerationRequest::prompt("x"), config)));
}

// Builds one generator strategy and one predictor chain with two cases apiece. Of these four cases
// only the first can be replayed: the second was never sent, and the chain's cases are not model
// outputs.
RunArtifact recording() {
    RunArtifact run;
    run.run.corpus.sha256 = "0123456789abcdef0123";
    run.run.corpus.split = "dev";
    StrategyResult generator;
    generator.name = "raw-wide";
    generator.execution = "generator";
    RecordedCase answered;
    answered.id = "a#1";
    answered.promptSha256 = RequestFingerprint::fingerprint(GenerationRequest::prompt("Hello there"));
    answered.raw = " friend";
    answered.tokens = 2;
    answered.promptMs = 20;
    answered.generateMs = 150;
    // The second value is what 0.1 + 0.2 gives in double precision. It checks that narrowing to
    // float lands exactly on -0.3f.
    answered.tokenLogprobs = std::vector<double>{-0.1, -0.30000000000000004};
    // No fingerprint is set, which marks a case that sent no request. Its text must not become an
    // answer.
    RecordedCase unsent;
    unsent.id = "a#2";
    unsent.raw = "never asked";
    generator.cases = {answered, unsent};
    StrategyResult chain = generator;
    chain.name = "as-shipped";
    chain.execution = "predictor-chain";
    // A prompt of its own lets a test ask for exactly this case. With the copied fingerprint, the
    // generator strategy would answer and hide a chain case that was loaded by mistake.
    chain.cases[0].promptSha256 = RequestFingerprint::fingerprint(GenerationRequest::prompt("chain only"));
    run.strategies = {generator, chain};
    return run;
}

TEST(ReplayGenerator, AnswersRecordedRequestsByFingerprint) {
    ReplayGenerator replay(recording(), "0123456789abcdef0123", "dev", std::nullopt);
    EXPECT_EQ(replay.outputs().size(), 1u);
    const GenerationOutput out = replay.generate(GenerationRequest::prompt("Hello there"), config);
    EXPECT_EQ(out.text, " friend");
    EXPECT_EQ(out.tokenCount, 2);
    // Recordings hold milliseconds and outputs hold seconds, so 20 becomes 0.02 and 150 becomes
    // 0.15.
    EXPECT_DOUBLE_EQ(out.promptTime, 0.02);
    EXPECT_DOUBLE_EQ(out.generateTime, 0.15);
    EXPECT_EQ(out.tokenLogprobs, (std::vector<float>{-0.1f, -0.3f}));
    EXPECT_TRUE(out.tokenMargins.empty());
    EXPECT_TRUE(replay.generateIfReady(GenerationRequest::prompt("Hello there"), config).has_value());

    // Cases of a predictor chain never answer, even when their fingerprint matches.
    try {
        replay.generate(GenerationRequest::prompt("chain only"), config);
        // Reached only if generate returns, so a call that fails to throw cannot pass unnoticed.
        ADD_FAILURE();
    } catch (const ReplayGenerator::ReplayError& error) {
        EXPECT_EQ(error.kind(), ReplayGenerator::ReplayError::Kind::promptNotRecorded);
        const std::string hash = RequestFingerprint::fingerprint(GenerationRequest::prompt("chain only"));
        // The message shortens the fingerprint to its first 12 characters and quotes the prompt,
        // so the reader can see which request had no recording.
        EXPECT_EQ(std::string(error.what()),
                  "No recorded output for prompt " + hash.substr(0, 12) +
                      "\u2026 \u2014 the recording was made with a different prompt. Re-record with `--record` "
                      "before replaying. Prompt began: \u201c"
                      "chain only\u201d");
    }
}

TEST(ReplayGenerator, RefusesAnotherCorpusSplitOrStrategy) {
    using Kind = ReplayGenerator::ReplayError::Kind;
    // Constructs a generator and returns the kind and message of its refusal. Without an exception
    // the message is "accepted", and the kind beside it is just a filler that carries no meaning.
    const auto refusal = [](const std::string& sha, const std::string& split, std::optional<std::string> name) {
        try {
            ReplayGenerator(recording(), sha, split, name);
        } catch (const ReplayGenerator::ReplayError& error) {
            return std::make_pair(error.kind(), std::string(error.what()));
        }
        return std::make_pair(Kind::promptNotRecorded, std::string("accepted"));
    };
    // Hash and split are both wrong here, and the corpus mismatch is the one reported, so the
    // corpus is checked first. Hashes are cut to 12 characters, and the shorter "ffff" is quoted
    // whole.
    const auto corpus = refusal("ffff", "test", std::nullopt);
    EXPECT_EQ(corpus.first, Kind::corpusMismatch);
    EXPECT_EQ(corpus.second,
              "Recording corpus 0123456789ab\u2026 does not match loaded corpus ffff\u2026. Re-record with "
              "`--record` before replaying; scoring the overlap would silently treat missing cases as abstentions.");
    const auto split = refusal("0123456789abcdef0123", "test", std::nullopt);
    EXPECT_EQ(split.first, Kind::splitMismatch);
    EXPECT_TRUE(
        split.second.starts_with("Recording split \u201c"
                                 "dev\u201d does not match requested split \u201ctest"));
    EXPECT_TRUE(split.second.ends_with("Pass --split dev."));
    const auto strategy = refusal("0123456789abcdef0123", "dev", std::string("capped/8"));
    EXPECT_EQ(strategy.first, Kind::strategyNotRecorded);
    EXPECT_EQ(strategy.second,
              "The recording contains no strategy named \u201c"
              "capped/8\u201d.");
    // A strategy name that exists in the recording passes all three checks.
    EXPECT_EQ(refusal("0123456789abcdef0123", "dev", std::string("raw-wide")).second, "accepted");
}

TEST(ReplayGenerator, PreviewShowsTheLastFortyCharacters) {
    ReplayGenerator replay(recording(), "0123456789abcdef0123", "dev", std::nullopt);
    const std::string text(50, 'x');
    try {
        // The prompt has 10 + 40 = 50 characters, so the ten letters in front must be cut.
        // Expecting the opening quote right before the 40 y's proves that none of them is left.
        replay.generate(GenerationRequest::prompt("abcdefghij" + std::string(40, 'y')), config);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_TRUE(std::string(error.what()).ends_with("\u201c" + std::string(40, 'y') + "\u201d"));
    }
}

}  // namespace
}  // namespace murvel
