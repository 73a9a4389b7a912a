/*
 * Tests the path from typed context to model suggestion with a scripted generator in place of a
 * real model. ShippedSetup picks the prompt mode, confidence policy and generation settings, and
 * builds the predictor. The predictor renders a request, hands it to the generator, and then
 * cleans, gates or withholds the output. The generator records each request, config and retained
 * head, so the tests can check what was sent as well as what came back.
 */
#include "PredictionEngine/ModelPredictor.hpp"
#include "PredictionEngine/ShippedSetup.hpp"

#include "MurvelCore/CompletionPrompt.hpp"
#include "MurvelCore/ModelCatalog.hpp"
#include "MurvelCore/PromptAssembly.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace murvel {

namespace {

// Answers what the test scripts and remembers what it was asked.
class ScriptedGenerator final : public TextGenerator {
public:
    // Read at each call, so a test can swap the script while predictors built earlier keep using
    // the same generator.
    std::function<std::optional<GenerationOutput>(const ProgressHandler&)> answer;
    int calls = 0;
    std::optional<GenerationRequest> lastRequest;
    std::optional<GenerationConfig> lastConfig;
    // Stays empty until a head is handed over, which tells "never set" apart from "set to an empty
    // string".
    std::optional<std::string> head;

protected:
    GenerationOutput generateOutput(const GenerationRequest& r, const GenerationConfig& c,
                                    const CancellationToken& t) override {
        return *generateOutputIfReady(r, c, t);
    }
    std::optional<GenerationOutput> generateOutputIfReady(const GenerationRequest& r, const GenerationConfig& c,
                                                          const CancellationToken& t) override {
        // The other entry points funnel into the streaming override, so a generation is counted
        // and recorded once whichever way it came in.
        return generateOutputIfReadyStreaming(r, c, nullptr, t);
    }
    std::optional<GenerationOutput> generateOutputIfReadyStreaming(const GenerationRequest& r,
                                                                   const GenerationConfig& c,
                                                                   const ProgressHandler& onProgress,
                                                                   const CancellationToken&) override {
        ++calls;
        lastRequest = r;
        lastConfig = c;
        // Replaces a null handler with one that does nothing, since calling an empty std::function
        // throws std::bad_function_call.
        return answer(onProgress ? onProgress : [](const PartialGeneration&) {});
    }
    void resetRetainedCache() noexcept override {}
    void setRetainedHead(const std::string& text) override { head = text; }
};

TextContext typed(std::string before, std::string selection = "") {
    TextContext context;
    context.textBeforeCursor = std::move(before);
    context.selectedText = std::move(selection);
    return context;
}

// Without logprobs the margins are empty too, which gives an output that carries no confidence
// data. The token count of 5 is what the tests later expect as tokensDecoded.
GenerationOutput output(std::string text, std::vector<float> logprobs = {}) {
    GenerationOutput out;
    out.text = std::move(text);
    out.tokenCount = 5;
    out.tokenLogprobs = logprobs;
    out.tokenMargins = std::vector<float>(logprobs.size(), 2.0f);
    return out;
}

// The flag changes more than the model: the base model gets assembled prompts and the shippedBase
// policy, the other gets raw prompts and the shipped policy.
std::shared_ptr<ModelPredictor> predictorOver(std::shared_ptr<ScriptedGenerator> generator, bool baseModel) {
    ShippedSetup setup(baseModel ? ModelCatalog::halfBBase() : ModelCatalog::halfB(), std::nullopt,
                       CompletionLength::medium, "", {});
    return setup.predictor(std::move(generator));
}

}  // namespace

// The opening of the assembled prompts is handed to the generator to keep, and with each request the prompt
// up to its typed text (the field's details too); raw prompts have none.
TEST(ModelPredictorHead, AssembledPromptsHandTheirOpeningToTheGenerator) {
    auto base = std::make_shared<ScriptedGenerator>();
    auto predictor = predictorOver(base, true);
    // The head arrives while the predictor is being built, before any completion is asked for.
    EXPECT_EQ(base->head, PromptAssembly::head(ModelCatalog::halfBBase(), ""));
    auto instruct = std::make_shared<ScriptedGenerator>();
    predictorOver(instruct, false);
    EXPECT_FALSE(instruct->head);

    base->answer = [](const TextGenerator::ProgressHandler&) { return std::optional<GenerationOutput>(output(" you")); };
    TextContext context = typed("Dear Sam, thanks for ");
    context.appName = "Mail";
    predictor->complete(context);
    ASSERT_TRUE(base->head && base->lastRequest && base->lastRequest->assembledPrompt());
    // The head set at construction came from the model and an empty string alone. Finding the
    // application's name here shows that the request replaced it with a fuller one.
    EXPECT_NE(base->head->find("Active app: Mail"), std::string::npos) << *base->head;
    // The prompt is exactly the head plus the typed text, so the head is a true prefix of it. The
    // space typed after "for" is left out of the prompt.
    EXPECT_EQ(base->lastRequest->assembledPrompt()->text, *base->head + "Dear Sam, thanks for");
}

TEST(GrowingGhost, GrowsOnlyAtWordBoundariesAndOnlyForward) {
    ModelPredictor::GrowingGhost ghost;
    struct Step {
        const char* candidate;
        std::optional<std::string> yields;
    };
    // "The" could still grow into a longer word, so it yields nothing; "The quick" proves it
    // finished and yields "The ". The repeated "The quick brown" adds no new boundary. "The quack
    // brown fox" does not continue the "The quick " already shown, so it is held back. The final
    // full stop closes the last word, and the whole text comes out.
    const Step steps[] = {
        {"The", std::nullopt},
        {"The quick", "The "},
        {"The quick brown", "The quick "},
        {"The quick brown", std::nullopt},
        {"The quack brown fox", std::nullopt},
        {"The quick brown fox.", "The quick brown fox."},
    };
    for (const auto& step : steps) EXPECT_EQ(ghost.next(step.candidate), step.yields) << step.candidate;

    // The space before the first word is no ghost of its own; the word comes with the next boundary.
    ModelPredictor::GrowingGhost fresh;
    EXPECT_EQ(fresh.next(" Hello"), std::nullopt);
    EXPECT_EQ(fresh.next(" Hello there"), " Hello ");
}

TEST(ModelPredictor, AnswersNothingWithoutARequestOrAnOutput) {
    auto generator = std::make_shared<ScriptedGenerator>();
    generator->answer = [](const TextGenerator::ProgressHandler&) { return std::optional<GenerationOutput>(); };
    auto predictor = predictorOver(generator, true);
    // A selection, or a single typed letter, leads to no request at all; the zero call count below
    // proves that the generator was not even asked.
    EXPECT_FALSE(predictor->complete(typed("Dear Sam, I", "selected")));
    EXPECT_FALSE(predictor->complete(typed("a")));
    EXPECT_EQ(generator->calls, 0);

    EXPECT_FALSE(predictor->complete(typed("Dear Sam, thanks for")));  // not ready
    EXPECT_EQ(generator->calls, 1);
    generator->answer = [](const TextGenerator::ProgressHandler&) -> std::optional<GenerationOutput> {
        throw std::runtime_error("load failed");
    };
    // A generator that throws must look like one with no answer: the exception stays inside the
    // predictor, so typing is not disturbed by a failed load.
    EXPECT_FALSE(predictor->complete(typed("Dear Sam, thanks for")));
    generator->answer = [](const TextGenerator::ProgressHandler&) { return std::optional(output("   ")); };
    EXPECT_FALSE(predictor->complete(typed("Dear Sam, thanks for")));  // cleans to nothing: no abstention
}

TEST(ModelPredictor, WithholdsScaffoldEchoesAndUngatableOutputs) {
    auto generator = std::make_shared<ScriptedGenerator>();
    // The model repeats the prompt's own instruction, text that must not be offered to the user.
    generator->answer = [](const TextGenerator::ProgressHandler&) {
        return std::optional(output(std::string(CompletionPrompt::shortUserInstruction)));
    };
    auto base = predictorOver(generator, true);
    auto echo = base->complete(typed("Dear Sam, thanks for"));
    // A withheld output still comes back as a suggestion, with the reason and the token count
    // attached. Callers can tell "the model ran and was held back" from "there was no answer".
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->abstention, Suggestion::Abstention::scaffoldEcho);
    EXPECT_EQ(echo->tokensDecoded, 5);
    EXPECT_EQ(echo->source, "mlx");

    // The instruct policy needs log-probabilities; the base policy does not.
    generator->answer = [](const TextGenerator::ProgressHandler&) { return std::optional(output(" the help")); };
    auto instruct = predictorOver(generator, false);
    // With no log-probabilities the policy has nothing to judge, so the result is nothing at all
    // and not an abstention. The same output passes through the base predictor below.
    EXPECT_FALSE(instruct->complete(typed("Dear Sam, thanks for")));
    auto allowed = base->complete(typed("Dear Sam, thanks for"));
    ASSERT_TRUE(allowed);
    EXPECT_FALSE(allowed->abstention);
    EXPECT_EQ(allowed->text, " the help");
    EXPECT_EQ(allowed->tokensDecoded, 5);

    // A log-probability of -5 is a chance of about 0.7 percent per token (e to the -5), far too
    // unsure for this policy. Now that there is something to judge, the result is an abstention.
    generator->answer = [](const TextGenerator::ProgressHandler&) {
        return std::optional(output(" the help", {-5, -5}));
    };
    auto unsure = instruct->complete(typed("Dear Sam, thanks for"));
    ASSERT_TRUE(unsure);
    EXPECT_EQ(unsure->abstention, Suggestion::Abstention::lowConfidence);
}

TEST(ModelPredictor, StreamsGrowingPartialsOnlyWithoutPostGenerationThresholds) {
    auto generator = std::make_shared<ScriptedGenerator>();
    generator->answer = [](const TextGenerator::ProgressHandler& onProgress) {
        // A sure first token lifts the cautious length cap, so the partials can grow past one word.
        for (const char* text : {" the", " the help", " the help you", " the help you gave"}) {
            onProgress(PartialGeneration{text, 8.0f});
        }
        // Log-probabilities of -0.1 mean about 90 percent per token, so low confidence is not what
        // keeps the second predictor below from streaming.
        return std::optional(output(" the help you gave", {-0.1f, -0.1f}));
    };
    std::vector<std::string> partials;
    auto collect = [&](const Suggestion& s) { partials.push_back(s.text); };
    auto answer = predictorOver(generator, true)->complete(typed("Dear Sam, thanks for"), collect);
    ASSERT_TRUE(answer);
    // The space before the first word is not a partial of its own.
    ASSERT_GE(partials.size(), 2u);
    // " the" alone yields nothing, as the word may not be finished. " the help" then releases "
    // the ", with its leading space kept.
    EXPECT_EQ(partials.front(), " the ");
    for (std::size_t i = 1; i < partials.size(); ++i) {
        EXPECT_GT(partials[i].size(), partials[i - 1].size());
        // A reverse search limited to position 0 is a prefix test: each partial must extend the
        // one before, so that the visible ghost grows and never rewrites itself.
        EXPECT_EQ(partials[i].rfind(partials[i - 1], 0), 0u);
    }
    ASSERT_TRUE(generator->lastConfig);
    // Compared with the switch and not with a fixed value, so the test holds whether settling is
    // on or off.
    EXPECT_EQ(generator->lastConfig->settle.has_value(), ModelPredictor::settleEnabled());

    partials.clear();
    predictorOver(generator, false)->complete(typed("Dear Sam, thanks for"), collect);
    // The same script streams nothing here. This policy judges the finished output, and a partial
    // shown earlier could turn out to belong to a text that is then withheld.
    EXPECT_TRUE(partials.empty());
}

TEST(ShippedSetup, ModeGatesAndGenerationSettingsByModelKind) {
    ShippedSetup base(ModelCatalog::halfBBase(), std::nullopt, CompletionLength::medium, "", {});
    EXPECT_EQ(base.mode, ModelPredictor::Mode::assembled);
    EXPECT_EQ(base.confidence, ConfidenceGate::Policy::shippedBase());

    // A persona of white space counts as none, and instructions for one application do not change
    // the overall mode, so this setup stays raw.
    ShippedSetup plain(ModelCatalog::halfB(), 7, CompletionLength::veryLong, " \n ",
                       {{"com.example.mail", "Be formal."}});
    EXPECT_EQ(plain.mode, ModelPredictor::Mode::raw);
    EXPECT_EQ(plain.confidence, ConfidenceGate::Policy::shipped());
    EXPECT_EQ(plain.config.maxTokens, 48);
    EXPECT_EQ(plain.config.temperature, 0.0f);
    EXPECT_EQ(plain.config.topP, 1.0f);
    EXPECT_EQ(plain.config.repetitionPenalty, 1.1f);
    EXPECT_EQ(plain.config.seed, 7u);
    EXPECT_FALSE(plain.config.settle);
    EXPECT_EQ(plain.config.stopStrings, ModelCatalog::halfB().stopMarkers.boundaryStopStrings());
    // The mode is settled per application: the one with instructions needs an assembled prompt to
    // carry them, while another application, or none, keeps the raw prompt.
    EXPECT_EQ(plain.modeFor(std::string("com.example.mail")), ModelPredictor::Mode::assembled);
    EXPECT_EQ(plain.modeFor(std::string("com.example.other")), ModelPredictor::Mode::raw);
    EXPECT_EQ(plain.modeFor(std::nullopt), ModelPredictor::Mode::raw);

    ShippedSetup persona(ModelCatalog::halfB(), std::nullopt, CompletionLength::medium, "I write short emails.", {});
    // A real persona is enough to move the same model from raw to assembled prompts.
    EXPECT_EQ(persona.mode, ModelPredictor::Mode::assembled);

    // The setup's request is the one its predictor sends.
    auto generator = std::make_shared<ScriptedGenerator>();
    generator->answer = [](const TextGenerator::ProgressHandler&) { return std::optional<GenerationOutput>(); };
    // Runs the three setups with the mail application focused, so the plain one goes through its
    // per-application assembled mode. The generator returns nothing, which is fine because only
    // the recorded request is compared.
    for (const auto* setup : {&base, &plain, &persona}) {
        for (const char* text : {"Dear Sam, thanks for", "Meeting notes:\n- budget"}) {
            auto context = typed(text);
            context.appBundleID = "com.example.mail";
            setup->predictor(generator)->complete(context);
            EXPECT_EQ(setup->request(context), generator->lastRequest) << text;
        }
    }
}

// The debug record's measure of the application's voice comes from the request
// the predictor really sent: the focused application's instructions, nobody else's.
TEST(ModelPredictor, NotesTheFocusedApplicationsInstructionsInTheRenderedPrompt) {
    auto generator = std::make_shared<ScriptedGenerator>();
    generator->answer = [](const TextGenerator::ProgressHandler&) { return std::optional<GenerationOutput>(); };
    const std::map<std::string, std::string> voices = {{"org.gnome.gedit", "Write tersely."},
                                                       {"org.kde.kwrite", "Always answer in formal English."}};
    ShippedSetup setup(ModelCatalog::halfB(), std::nullopt, CompletionLength::medium, "", voices);
    const auto predictor = setup.predictor(generator);
    struct Case {
        std::optional<std::string> app;
        std::optional<std::int64_t> chars;
    };
    // The counts are the lengths of the instruction texts: "Write tersely." has 14 characters and
    // the formal one 32. An application without instructions, or no application, notes 0, because
    // a prompt was still rendered.
    const Case cases[] = {{"org.gnome.gedit", 14}, {"org.kde.kwrite", 32}, {"org.xfce.mousepad", 0}, {std::nullopt, 0}};
    for (const Case& c : cases) {
        auto context = typed("Dear Sam, thanks for");
        context.appBundleID = c.app;
        PromptNote note;
        predictor->complete(context, [](const Suggestion&) {}, {}, note);
        EXPECT_EQ(note.appInstructionChars, c.chars) << c.app.value_or("none");
        ASSERT_TRUE(generator->lastRequest);
        // The focused application decides the form of the request: assembled where it has
        // instructions, raw text otherwise. Both forms have to be read to see what was sent.
        const std::string sent = generator->lastRequest->assembledPrompt() ? generator->lastRequest->assembledPrompt()->text
                                                                            : *generator->lastRequest->promptText();
        // Tested in both directions: an application's own instructions must be in the prompt, and
        // the other's must not leak into it.
        EXPECT_EQ(sent.find("formal English") != std::string::npos, c.app == "org.kde.kwrite");
        EXPECT_EQ(sent.find("tersely") != std::string::npos, c.app == "org.gnome.gedit");
    }
    // No prompt rendered (a selection): nothing noted.
    PromptNote none;
    predictor->complete(typed("Dear Sam, I", "selected"), [](const Suggestion&) {}, {}, none);
    // Empty and not 0: zero would claim that a prompt was rendered without instructions.
    EXPECT_FALSE(none.appInstructionChars);
}

}  // namespace murvel
