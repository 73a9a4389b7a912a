/*
 * Checks the data that passes between a caller and a text generator: the configuration with its
 * presets and JSON form, the request, and the output with the figures derived from it. It also
 * covers the settle rule, which tells when further text can no longer matter, and the way
 * TextGenerator's public calls reach the protected methods of a subclass. Absent values are kept
 * apart from zero throughout, and NaN is passed on, not hidden.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "MurvelCore/GenerationContract.hpp"

namespace murvel {
namespace {

TEST(GenerationContractTests, PresetsMatchTheirDefinitions) {
    GenerationConfig autocomplete = GenerationConfig::autocomplete();
    EXPECT_EQ(autocomplete.maxTokens, 20);
    EXPECT_EQ(autocomplete.temperature, 0.0f);
    EXPECT_EQ(autocomplete.topP, 1.0f);
    EXPECT_EQ(autocomplete.repetitionPenalty, 1.1f);
    EXPECT_FALSE(autocomplete.seed);
    EXPECT_FALSE(autocomplete.settle);
    EXPECT_EQ(autocomplete.stopStrings,
              (std::vector<std::string>{"<|im_end|>", "<|im_start|>", "<|endoftext|>", "\n", "\r"}));
    // The end markers depend on the chosen set, while the two line break stops are added to
    // either, so an autocompletion ends at the end of its line.
    EXPECT_EQ(GenerationConfig::autocomplete(StopMarkers::gemma()).stopStrings,
              (std::vector<std::string>{"<end_of_turn>", "<eos>", "<start_of_turn>", "\n", "\r"}));
    GenerationConfig greedy = GenerationConfig::greedy();
    EXPECT_EQ(greedy.maxTokens, 24);
    EXPECT_FALSE(greedy.repetitionPenalty);
    EXPECT_TRUE(greedy.stopStrings.empty());
}

TEST(GenerationContractTests, JsonLeavesOutAbsentFieldsAndTheSettleRule) {
    GenerationConfig config = GenerationConfig::autocomplete();
    config.seed = 7;
    // Set so that the test can show the rule is left out of the JSON even when it is present.
    config.settle = GenerationConfig::Settle{CompletionPrompt::CleanPolicy::strict(), "typed", {"<eos>"}};
    nlohmann::json json = config;
    EXPECT_FALSE(json.contains("settle"));
    // 1.1f widened to double would print as 1.100000023841858, so the writer has to keep the short
    // decimal form.
    EXPECT_EQ(json["repetitionPenalty"].dump(), "1.1");
    GenerationConfig back = json.get<GenerationConfig>();
    EXPECT_FALSE(back.settle);
    // The rule did not travel through the JSON, so it is dropped before the whole configurations
    // are compared.
    config.settle.reset();
    EXPECT_EQ(back, config);

    // Absent optionals are left out as keys, not written as null.
    nlohmann::json greedy = GenerationConfig::greedy();
    EXPECT_FALSE(greedy.contains("repetitionPenalty"));
    EXPECT_FALSE(greedy.contains("seed"));
}

TEST(GenerationContractTests, JsonReadsOptionalKeysAsAbsentAndRejectsBadInput) {
    auto minimal = nlohmann::json::parse(R"({"maxTokens": 20, "temperature": 0, "topP": 1})").get<GenerationConfig>();
    EXPECT_EQ(minimal, GenerationConfig(20, 0, 1));
    EXPECT_TRUE(minimal.stopStrings.empty());
    EXPECT_FALSE(minimal.settle);

    // Each row breaks one thing: a required key left out, a string for a number, a fraction for a
    // whole number, a list item that is not a string, a negative seed, and an array in place of
    // the object.
    for (const char* bad : {R"({"temperature": 0, "topP": 1})", R"({"maxTokens": "20", "temperature": 0, "topP": 1})",
                            R"({"maxTokens": 20.5, "temperature": 0, "topP": 1})",
                            R"({"maxTokens": 20, "temperature": 0, "topP": 1, "stopStrings": [1]})",
                            R"({"maxTokens": 20, "temperature": 0, "topP": 1, "seed": -1})", R"([1, 2])"}) {
        EXPECT_THROW(nlohmann::json::parse(bad).get<GenerationConfig>(), nlohmann::json::exception) << bad;
    }
}

// 1e39 overflows a float: read as infinity it was accepted, and written back as null no reader
// could load the record again.
TEST(GenerationContractTests, NonFiniteSamplingValuesAreRefusedBothWays) {
    for (const char* key : {"temperature", "topP", "repetitionPenalty"}) {
        // 1e39 is finite as a double but beyond the float limit of about 3.4e38, so checking the
        // value before it is narrowed would miss it.
        for (double value : {1e39, -1e39, std::numeric_limits<double>::infinity()}) {
            // Starts from a valid record and replaces or adds one key, so nothing else can be the
            // cause of the error.
            nlohmann::json config = nlohmann::json::parse(R"({"maxTokens": 20, "temperature": 0, "topP": 1})");
            config[key] = value;
            try {
                (void)config.get<GenerationConfig>();
                ADD_FAILURE() << key << " = " << value << " was accepted";
            } catch (const nlohmann::json::exception& error) {
                // The message has to name the key, which tells this refusal apart from any other
                // JSON error.
                EXPECT_NE(std::string(error.what()).find(std::string("\"") + key + "\" must be a finite number"),
                          std::string::npos);
            }
        }
    }
    GenerationConfig infinite(20, std::numeric_limits<float>::infinity(), 1);
    EXPECT_THROW((void)nlohmann::json{infinite}, nlohmann::json::exception);
    // The largest finite float is still valid and has to survive the round trip unchanged.
    GenerationConfig largest(20, std::numeric_limits<float>::max(), 1);
    EXPECT_EQ(nlohmann::json(largest).get<GenerationConfig>(), largest);
}

TEST(GenerationContractTests, RequestContinuesTheTextOfItsKind) {
    EXPECT_EQ(GenerationRequest::prompt("raw text").continuedText(), "raw text");
    // With parts the third string is continued, and with an assembled prompt the second field, not
    // the full prompt.
    auto parts = GenerationRequest::parts({"system", "user", "prefix"});
    EXPECT_EQ(parts.continuedText(), "prefix");
    EXPECT_EQ(parts.kind(), GenerationRequest::Kind::parts);
    AssembledPrompt assembled{"full prompt", "typed ", {}};
    EXPECT_EQ(GenerationRequest::assembled(assembled).continuedText(), "typed ");
    // Both continue the text "a", but requests of different kinds are not equal.
    EXPECT_NE(GenerationRequest::prompt("a"), GenerationRequest::parts({"", "", "a"}));
}

TEST(GenerationContractTests, OutputDerivedValues) {
    GenerationOutput output;
    output.tokenCount = 10;
    // No time has been recorded yet. Zero and negative times give a rate of 0 instead of a
    // division; with 2 seconds it is 10 / 2 = 5.
    EXPECT_EQ(output.tokensPerSecond(), 0);
    output.generateTime = -1;
    EXPECT_EQ(output.tokensPerSecond(), 0);
    output.generateTime = 2;
    EXPECT_EQ(output.tokensPerSecond(), 5);
    // Without token scores the results are empty, not 0, which a threshold could mistake for a
    // real score.
    EXPECT_FALSE(output.averageLogprob());
    EXPECT_FALSE(output.minMargin());
    EXPECT_FALSE(output.leadingMargin(3));

    output.tokenLogprobs = {-0.5f, -1.5f};
    output.tokenMargins = {0.9f, 0.2f, 0.8f, 0.1f};
    EXPECT_EQ(output.averageLogprob(), -1.0f);
    EXPECT_EQ(output.minMargin(), 0.1f);
    // The lowest of the first three margins is 0.2; the 0.1 in fourth place is not reached. A
    // count of 0 is treated as 1, and 99 is cut to the four there are.
    EXPECT_EQ(output.leadingMargin(3), 0.2f);
    EXPECT_EQ(output.leadingMargin(0), 0.9f);
    EXPECT_EQ(output.leadingMargin(1), 0.9f);
    EXPECT_EQ(output.leadingMargin(99), 0.1f);

    output.tokenMargins = {0.9f, std::numeric_limits<float>::quiet_NaN(), 0.8f};
    // The NaN must come through as the minimum, not be skipped in favour of 0.8, so that a gate
    // can veto on it.
    EXPECT_TRUE(std::isnan(*output.minMargin()));
}

// The arguments are the cautious cap, the confident cap and the margin needed for the confident
// one; nullopt leaves a field without a limit.
GenerationConfig::Settle settle(std::optional<std::int64_t> cautious, std::optional<std::int64_t> confident,
                                std::optional<double> threshold) {
    CompletionPrompt::CleanPolicy policy;
    policy.cautiousMaxChars = cautious;
    policy.maxChars = confident;
    policy.confidentLeadingMargin = threshold;
    return GenerationConfig::Settle{policy, "Typed text ", {"<|im_end|>"}};
}

TEST(GenerationContractTests, SettleWaitsForTheCleanedTextToPassTheApplicableCap) {
    auto rule = settle(20, 40, 0.5);
    int asked = 0;
    // Wraps a margin in a function that counts its calls, to show that isSettled asks for the
    // margin only when the answer depends on it.
    auto margin = [&](std::optional<float> value) {
        return [&asked, value] {
            ++asked;
            return value;
        };
    };
    // 20 characters do not exceed even the cautious cap of 20, so there is no need to ask.
    EXPECT_FALSE(rule.isSettled(std::string(20, 'a'), margin(0.9f)));
    EXPECT_EQ(asked, 0);
    // 25 characters are over the cautious cap. A margin of 0.7 reaches the threshold of 0.5, so
    // the cap of 40 applies and the rule waits; 0.3, or no margin at all, leaves the cap at 20 and
    // settles.
    EXPECT_FALSE(rule.isSettled(std::string(25, 'a'), margin(0.7f)));
    EXPECT_TRUE(rule.isSettled(std::string(25, 'a'), margin(0.3f)));
    EXPECT_TRUE(rule.isSettled(std::string(25, 'a'), margin(std::nullopt)));
    // 41 characters exceed the confident cap as well, so even a high margin settles.
    EXPECT_TRUE(rule.isSettled(std::string(41, 'a'), margin(0.9f)));
    EXPECT_EQ(asked, 4);

    // Without any cap no length settles the text.
    EXPECT_FALSE(settle(std::nullopt, std::nullopt, std::nullopt).isSettled(std::string(500, 'a'), {}));
    EXPECT_TRUE(settle(20, std::nullopt, std::nullopt).isSettled(std::string(21, 'a'), margin(std::nullopt)));
    // Cleaning happens before the count: what follows a line break does not count.
    EXPECT_FALSE(rule.isSettled("short\n" + std::string(100, 'a'), margin(0.1f)));
}

TEST(GenerationContractTests, SettleWaitsWhileTheTextMayEndInsideAMarker) {
    auto rule = settle(5, std::nullopt, std::nullopt);
    EXPECT_TRUE(rule.mayBeMidMarker(std::string(50, 'a') + "<|im"));
    // The text is far over the cap of 5, but "<|im" may be the start of "<|im_end|>", so the rule
    // waits until the ending is clear.
    EXPECT_FALSE(rule.isSettled(std::string(50, 'a') + "<|im", {}));
    EXPECT_TRUE(rule.mayBeMidMarker("<|"));
    EXPECT_FALSE(rule.mayBeMidMarker("<|im_end|>"));  // a whole marker is no longer mid-marker
    EXPECT_FALSE(rule.mayBeMidMarker("plain"));
    EXPECT_TRUE(rule.isSettled(std::string(50, 'a'), {}));
}

TEST(GenerationContractTests, SettledLeadingNewlinesFollowThePolicy) {
    GenerationConfig config = GenerationConfig::autocomplete();
    // Without a settle rule the answer is no; a rule whose policy strips leading newlines turns it
    // to yes.
    EXPECT_FALSE(allowsLeadingNewline(config));
    CompletionPrompt::CleanPolicy policy;
    policy.stripLeadingNewlines = true;
    config.settle = GenerationConfig::Settle{policy, "", {}};
    EXPECT_TRUE(allowsLeadingNewline(config));
}

// A generator that cannot stream: only the non-streaming operations.
class FixedGenerator : public TextGenerator {
public:
    int resets = 0;

protected:
    // Returns the continued text with a mark added, so the test can see that its request arrived.
    GenerationOutput generateOutput(const GenerationRequest& request, const GenerationConfig&,
                                    const CancellationToken&) override {
        GenerationOutput output;
        output.text = request.continuedText() + "!";
        return output;
    }
    // Cancellation gives nullopt, which a caller can tell from an empty output. There is no
    // progress parameter, so this class has no means of reporting any.
    std::optional<GenerationOutput> generateOutputIfReady(const GenerationRequest& request,
                                                          const GenerationConfig& config,
                                                          const CancellationToken& cancellation) override {
        if (cancellation.isCancelled()) return std::nullopt;
        return generateOutput(request, config, cancellation);
    }
    void resetRetainedCache() noexcept override { ++resets; }
};

TEST(GenerationContractTests, NonStreamingGeneratorNeverReportsProgress) {
    FixedGenerator generator;
    int reports = 0;
    // The public call accepts a progress callback even though the generator cannot use it; the
    // output must arrive with the callback never run.
    auto output = generator.generateIfReady(GenerationRequest::prompt("hi"), GenerationConfig::greedy(),
                                            [&](const PartialGeneration&) { ++reports; });
    ASSERT_TRUE(output);
    EXPECT_EQ(output->text, "hi!");
    EXPECT_EQ(reports, 0);
    CancellationSource source;
    // Cancelled before the call, so the token is already set when the generator first looks at it.
    source.cancel();
    EXPECT_FALSE(
        generator.generateIfReady(GenerationRequest::prompt("hi"), GenerationConfig::greedy(), source.token()));
    // The public reset has to reach the protected override exactly once.
    generator.resetPromptCache();
    EXPECT_EQ(generator.resets, 1);
}

}  // namespace
}  // namespace murvel
