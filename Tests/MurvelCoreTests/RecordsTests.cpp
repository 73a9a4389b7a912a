/*
 * Pins down the values exchanged around inline completion: when suggestions count as equal, how
 * typed text shortens a ghost, when the caret position is good enough to draw at, and how styles
 * and reasons look in JSON. make() supplies suggestions with a new id on each call, so two equal
 * ones come from copying, not from calling it twice. EchoPredictor then joins context and
 * suggestion by running the base class's complete() overloads over a minimal override.
 */
#include "MurvelCore/Predictor.hpp"
#include "MurvelCore/Suggestion.hpp"
#include "MurvelCore/TextContext.hpp"
#include "MurvelCore/TokenCounting.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace murvel {
namespace {

// The fixed count of 7 lets later checks see whether tokensDecoded survives an operation.
Suggestion make(std::string text) {
    return Suggestion{Uuid::random(), std::move(text), "mlx", std::nullopt, 7};
}

TEST(Suggestion, EqualityIgnoresTokensDecodedButNotId) {
    Suggestion a = make("hello");
    Suggestion b = a;
    b.tokensDecoded = 99;
    EXPECT_EQ(a, b);
    Suggestion c = a;
    c.id = Uuid::random();
    EXPECT_NE(a, c);
}

TEST(Suggestion, AdvancesPastTypedCharacters) {
    const Suggestion ghost = make("caf\u00E9 au lait");
    EXPECT_EQ(ghost.advanced(""), ghost);

    const auto all = ghost.advanced("caf\u00E9 au lait");
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->text, "");
    EXPECT_EQ(all->id, ghost.id);
    EXPECT_EQ(all->tokensDecoded, 7);

    // The typed form takes six bytes and the shown form five, so the match must go by character
    // and the cut must use the ghost's own byte length. Cutting six bytes would also eat the space
    // before "au".
    const auto some = ghost.advanced("cafe\u0301");  // typed decomposed, shown composed
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ(some->text, " au lait");

    // A mismatch at the third character and typing beyond the ghost's end both give nullopt,
    // unlike typing exactly all of it, which leaves an empty suggestion.
    EXPECT_FALSE(ghost.advanced("cab").has_value());
    EXPECT_FALSE(ghost.advanced("caf\u00E9 au lait!").has_value());
    // A byte prefix that stops inside a character is not a typed character.
    EXPECT_FALSE(make("e\u0301t\u00E9").advanced("e").has_value());
}

TEST(Suggestion, AbstainedAndNextWordChunk) {
    const Suggestion veto = Suggestion::abstained("mlx", Suggestion::Abstention::lowMargin);
    EXPECT_TRUE(veto.isEmpty());
    EXPECT_TRUE(veto.isAbstained());
    EXPECT_FALSE(veto.tokensDecoded.has_value());
    EXPECT_NE(veto.id, Suggestion::abstained("mlx", Suggestion::Abstention::lowMargin).id);

    EXPECT_EQ(make("  hello, world").nextWordChunk(), "  hello, ");
    // Leading punctuation forms a chunk by itself, without the space after it, while a comma after
    // a word stays with the word and its space.
    EXPECT_EQ(make(". Next").nextWordChunk(), ".");
    EXPECT_EQ(make("").nextWordChunk(), "");
}

TEST(Suggestion, AbstentionRawValuesAreKebabCase) {
    // The order must match allAbstentions, because the loop pairs the two by index; a new reason
    // needs its string at the same position.
    const char* expected[] = {"low-confidence",     "low-margin",          "suspected-typo", "unconstrained-position",
                              "low-value-position", "unpredictable-token", "scaffold-echo"};
    for (std::size_t i = 0; i < Suggestion::allAbstentions.size(); ++i) {
        EXPECT_EQ(rawValue(Suggestion::allAbstentions[i]), expected[i]);
        EXPECT_EQ(abstentionFromRawValue(expected[i]), Suggestion::allAbstentions[i]);
    }
    EXPECT_EQ(nlohmann::json("scaffold-echo").get<Suggestion::Abstention>(), Suggestion::Abstention::scaffoldEcho);
    // JSON conversion throws on an unknown string, whereas abstentionFromRawValue reports it as
    // nullopt. Matching is exact, including case and hyphens.
    EXPECT_THROW(nlohmann::json("scaffold_echo").get<Suggestion::Abstention>(), nlohmann::json::exception);
    EXPECT_FALSE(abstentionFromRawValue("Low-Confidence").has_value());
}

// The steps build on one context, so their order matters. An inline ghost needs caret bounds plus
// either a precise source or no text before the cursor.
TEST(TextContext, CaretRules) {
    TextContext context;
    context.textBeforeCursor = "Hello wor";
    EXPECT_EQ(context.currentWordPrefix(), "wor");
    EXPECT_FALSE(context.hasSelection());
    EXPECT_FALSE(context.canDrawInlineGhost());  // no bounds at all

    context.caretBounds = Rect{10, 20, 1, 16};
    EXPECT_FALSE(context.hasPreciseCaretBounds());  // source unknown
    EXPECT_FALSE(context.canDrawInlineGhost());
    context.caretSource = std::string(TextContext::frameCaretSource);
    EXPECT_FALSE(context.hasPreciseCaretBounds());
    EXPECT_FALSE(context.canDrawInlineGhost());
    context.textBeforeCursor.clear();
    EXPECT_TRUE(context.canDrawInlineGhost());  // empty field: the frame's start is the caret
    context.caretSource = "range";
    EXPECT_TRUE(context.hasPreciseCaretBounds());
    // Text is back, but "range" counts as precise, so the ghost may still be drawn; with the frame
    // source the same text would forbid it.
    context.textBeforeCursor = "x";
    EXPECT_TRUE(context.canDrawInlineGhost());
}

TEST(TextContext, EqualityComparesEveryField) {
    TextContext a;
    a.caretBounds = Rect{1, 2, 3, 4};
    TextContext b = a;
    EXPECT_EQ(a, b);
    b.caretBounds->height = 5;
    EXPECT_NE(a, b);
    // Copying again undoes the height change, so the next inequality can come only from source.
    b = a;
    b.source = ContextSource::keystrokeBuffer;
    EXPECT_NE(a, b);
    EXPECT_EQ(nlohmann::json(ContextSource::keystrokeBuffer), "keystrokeBuffer");
}

TEST(TextStyle, JsonForm) {
    const TextStyle empty = nlohmann::json::object().get<TextStyle>();
    EXPECT_TRUE(empty.isEmpty());
    // Unset fields are left out rather than written as null.
    EXPECT_EQ(nlohmann::json(empty).dump(), "{}");

    const TextStyle full{"Helvetica", 13.5, RGBAColor{0.1, 0.2, 0.3, 1}};
    const nlohmann::json json = full;
    EXPECT_EQ(json.size(), 3u);
    EXPECT_EQ(json.at("color").size(), 4u);
    EXPECT_EQ(json.get<TextStyle>(), full);

    // A colour with three components is rejected instead of getting a default for the fourth. The
    // extra parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_THROW((nlohmann::json{{"red", 1}, {"green", 1}, {"blue", 1}}.get<RGBAColor>()), nlohmann::json::exception);
    EXPECT_THROW((nlohmann::json{{"fontSize", "big"}}.get<TextStyle>()), nlohmann::json::exception);
}

TEST(HeuristicTokenCounter, CountsFourCharactersPerToken) {
    const auto& counter = HeuristicTokenCounter::shared();
    EXPECT_EQ(counter.tokenCount(""), 0);
    EXPECT_EQ(counter.tokenCount("a"), 1);
    EXPECT_EQ(counter.tokenCount("abcd"), 1);
    EXPECT_EQ(counter.tokenCount("abcde"), 2);
    // This emoji is five code points in 18 bytes but one visible character, so it costs one token.
    // Counting code points would give two.
    EXPECT_EQ(counter.tokenCount("\U0001F468\u200D\U0001F469\u200D\U0001F467"), 1);
    EXPECT_EQ(counter.tokenCount("abcd\U0001F468\u200D\U0001F469\u200D\U0001F467"), 2);
}

// Overrides only the protected hook, so the public overloads under test come from Predictor. It
// echoes the text before the cursor, which shows that the context arrived unchanged.
class EchoPredictor final : public Predictor {
protected:
    std::optional<Suggestion> completeContext(const TextContext& context,
                                              const CancellationToken& cancel) const override {
        if (cancel.isCancelled()) return std::nullopt;
        return Suggestion{Uuid::random(), context.textBeforeCursor, "dictionary.word", std::nullopt, std::nullopt};
    }
};

TEST(Predictor, StreamingDefaultAnswersOnceWithoutPartials) {
    EchoPredictor predictor;
    TextContext context;
    context.textBeforeCursor = "hi";
    int partials = 0;
    const auto answer = predictor.complete(context, [&](const Suggestion&) { ++partials; });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->text, "hi");
    EXPECT_EQ(partials, 0);

    CancellationSource source;
    // Cancelling before the token is taken makes the hook see it as cancelled at once; the nullopt
    // proves that complete() passes the token through.
    source.cancel();
    EXPECT_FALSE(predictor.complete(context, source.token()).has_value());
}

}  // namespace
}  // namespace murvel
