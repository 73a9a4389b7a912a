/*
 * Pins what the built-in dictionary suggests and when a chained pair of predictors moves on to its
 * second member. The dictionary tests run tables of typed text against the default words and
 * phrases. The chain tests use scripted predictors whose answers, partials and call counts are
 * under the test's control, so they can prove that the fallback was left alone and not merely that
 * its text was absent.
 */
#include "PredictionEngine/DictionaryPredictor.hpp"
#include "PredictionEngine/FallbackPredictor.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace murvel {

namespace {

TextContext typed(std::string before, std::string selection = "") {
    TextContext context;
    context.textBeforeCursor = std::move(before);
    context.selectedText = std::move(selection);
    return context;
}

DictionaryPredictor builtIn() {
    return DictionaryPredictor(DictionaryPredictor::defaultWords(), DictionaryPredictor::defaultPhrases());
}

// Answers what it is told and counts its calls.
class ScriptedPredictor final : public Predictor {
public:
    // Must be set before the first call, since an empty std::function throws when invoked. The
    // handler argument lets a script emit partials or cancel midway.
    std::function<std::optional<Suggestion>(const PartialHandler&)> answer;
    // Mutable because the overrides that count are const.
    mutable int calls = 0;

protected:
    std::optional<Suggestion> completeContext(const TextContext&, const CancellationToken&) const override {
        ++calls;
        // The plain path passes a handler that drops partials, so one script serves both paths
        // without testing for a handler.
        return answer([](const Suggestion&) {});
    }
    std::optional<Suggestion> completeContextStreaming(const TextContext&, const PartialHandler& onPartial,
                                                       const CancellationToken&) const override {
        ++calls;
        return answer(onPartial);
    }
};

Suggestion text(std::string value) {
    return Suggestion{Uuid::random(), std::move(value), "mlx", std::nullopt, std::nullopt};
}

}  // namespace

TEST(DictionaryPredictor, KeepsWordsLongestFirstInStableOrder) {
    // The order decides which word wins a shared prefix. "pro" fits both "programming" (11
    // letters) and "probably" (8), and the longer comes first. "something" and "sometimes" have
    // nine letters each, so their relative place settles what "some" becomes.
    const std::vector<std::string> expected = {
        "particularly", "information", "interesting", "programming", "suggestion", "understand", "completion",
        "definitely",   "important",   "necessary",   "obviously",   "reference",  "something",  "sometimes",
        "available",    "afternoon",   "probably",    "question",    "together",   "tomorrow",   "keyboard",
        "language",     "because",     "between",     "however",     "before"};
    EXPECT_EQ(builtIn().words(), expected);
}

TEST(DictionaryPredictor, CompletesWordsAndPhrases) {
    struct Case {
        const char* before;
        std::optional<std::string> text;
        const char* source;
    };
    // Matching ignores case, yet the suffix comes back in lower case: "INF" gains "ormation". A
    // word already typed in full gets nothing, as "tomorrow" shows. Phrases need a space after the
    // trigger: "thank " is answered, while "thanks" and "thanks" with a newline are not.
    const Case cases[] = {
        {"I need some inf", "ormation", "dictionary.word"},
        {"INF", "ormation", "dictionary.word"},
        {"pro", "gramming", "dictionary.word"},
        {"some", "thing", "dictionary.word"},
        {"tomorrow", std::nullopt, ""},
        {"the", std::nullopt, ""},
        {"Thanks, ", "for reaching out", "dictionary.phrase"},
        {"thank ", "you so much", "dictionary.phrase"},
        {"Best ", "regards", "dictionary.phrase"},
        {"hello ", std::nullopt, ""},
        {"thanks\n", std::nullopt, ""},
        {"thanks", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    auto predictor = builtIn();
    for (const auto& c : cases) {
        auto answer = predictor.complete(typed(c.before));
        // Stops the test on a mismatch, so past the next line both optionals hold a value and can
        // be dereferenced.
        ASSERT_EQ(answer.has_value(), c.text.has_value()) << c.before;
        if (!answer) continue;
        EXPECT_EQ(answer->text, *c.text) << c.before;
        EXPECT_EQ(answer->source, c.source) << c.before;
        EXPECT_FALSE(answer->abstention);
        EXPECT_FALSE(answer->tokensDecoded);
    }
    // Both texts are answered in the table above; a selection alone silences the word path and the
    // phrase path.
    EXPECT_FALSE(predictor.complete(typed("I need some inf", "selected")));
    EXPECT_FALSE(predictor.complete(typed("thank ", "x")));
}

TEST(FallbackPredictor, AsksTheFallbackOnlyWhenThePrimaryHasNothing) {
    struct Case {
        const char* name;
        std::optional<Suggestion> primary;
        bool fallbackAsked;
    };
    // An abstention counts as an answer: the primary chose to stay silent, and the fallback must
    // not talk over it. A suggestion with empty text counts as nothing, just like nullopt.
    const Case cases[] = {
        {"text", text("hello"), false},
        {"abstention", Suggestion::abstained("mlx", Suggestion::Abstention::lowConfidence), false},
        {"nothing", std::nullopt, true},
        {"empty text", text(""), true},
    };
    for (const auto& c : cases) {
        auto primary = std::make_shared<ScriptedPredictor>();
        auto fallback = std::make_shared<ScriptedPredictor>();
        primary->answer = [&](const Predictor::PartialHandler&) { return c.primary; };
        fallback->answer = [](const Predictor::PartialHandler&) { return std::optional(text("from fallback")); };
        FallbackPredictor chain(primary, fallback);
        auto answer = chain.complete(typed("abc"));
        EXPECT_EQ(fallback->calls, c.fallbackAsked ? 1 : 0) << c.name;
        ASSERT_TRUE(answer) << c.name;
        // For the abstention row this compares the abstained suggestion's own text, showing that
        // it passes through the chain.
        EXPECT_EQ(answer->text, c.fallbackAsked ? "from fallback" : c.primary->text) << c.name;
    }
}

TEST(FallbackPredictor, CancellationStopsBeforeTheFallbackAndPartialsComeFromThePrimary) {
    auto primary = std::make_shared<ScriptedPredictor>();
    auto fallback = std::make_shared<ScriptedPredictor>();
    CancellationSource source;
    primary->answer = [&](const Predictor::PartialHandler& onPartial) {
        onPartial(text("partial "));
        // Cancels after a partial has gone out and before the primary returns nothing. An empty
        // primary answer would otherwise send the chain to the fallback, so zero fallback calls
        // can be put down to the token.
        source.cancel();
        return std::optional<Suggestion>();
    };
    fallback->answer = [](const Predictor::PartialHandler& onPartial) {
        onPartial(text("never"));
        return std::optional(text("fallback"));
    };
    FallbackPredictor chain(primary, fallback);
    std::vector<std::string> partials;
    auto answer = chain.complete(
        typed("abc"), [&](const Suggestion& s) { partials.push_back(s.text); }, source.token());
    EXPECT_FALSE(answer);
    EXPECT_EQ(fallback->calls, 0);
    EXPECT_EQ(partials, std::vector<std::string>{"partial "});

    // Not cancelled: the fallback answers, and its partials never reach the caller.
    primary->answer = [](const Predictor::PartialHandler&) { return std::optional<Suggestion>(); };
    partials.clear();
    // Passes no token, because the source above stays cancelled.
    answer = chain.complete(typed("abc"), [&](const Suggestion& s) { partials.push_back(s.text); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "fallback");
    EXPECT_TRUE(partials.empty());
}

}  // namespace murvel
