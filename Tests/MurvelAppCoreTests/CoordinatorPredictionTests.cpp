/*
 * Follows predictions from the end of the debounce to the overlay, the statistics and the debug
 * record. Between advance(), which queues a request, and answer(), which runs it, several tests
 * change something: they type, move away, switch suggestions off, replace the predictor or destroy
 * the coordinator. A result that comes back after such a change has to be dropped, not drawn at a
 * place it was not made for. Rules that stop a request before the predictor is asked are checked
 * apart from reasons not to draw an answer that did arrive.
 */
#include "CoordinatorHarness.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

using testing::CoordinatorHarness;
using testing::ScriptedPredictor;
using testing::suggestion;

TEST(CoordinatorPrediction, SuppressionRules) {
    // The minimum applies to the word at the caret, not to the whole text. "Hello." is long enough
    // as text but is not asked, while "né" reaches 2 although it takes more than two bytes. With a
    // minimum of 0 even an empty field asks.
    struct Case {
        const char* before;
        std::int64_t minPrefix;
        const char* selection;
        bool requested;
    };
    const Case cases[] = {
        {"Hi", 2, "", true},      {"I", 2, "", false},
        {"Hello ", 2, "", true},  // a trailing space asks although the word is empty
        {"Hello.", 2, "", false}, {"", 2, "", false},
        {"", 0, "", true},        {"Hello wor", 2, "wor", false},  // any selection suppresses
        {"Say né", 2, "", true},                                   // counted in user-perceived characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.before << "\" min " << c.minPrefix);
        MurvelSettings settings;
        settings.minPrefixLength = c.minPrefix;
        CoordinatorHarness h(settings);
        h.field->setText(c.before);
        if (*c.selection) h.field->selection = c.selection;
        h.c().forcePredict();  // a forced run follows the same rules
        // A forced prediction skips the debounce but still goes through the loop, so a step of 0
        // ms is enough to start it.
        h.advance(0);
        h.answer();
        EXPECT_EQ(h.stats().requests, c.requested ? 1 : 0);
        EXPECT_EQ(h.stats().suppressedBeforePredict, c.requested ? 0 : 1);
        EXPECT_EQ(h.predictor->asked.size(), c.requested ? 1u : 0u);
        // A suppressed run leaves a record too, with a predict time of 0 because the predictor was
        // not asked.
        ASSERT_EQ(h.debug.size(), 1u);
        if (!c.requested) {
            EXPECT_EQ(h.debug[0].predictMillis, 0);
        }
        EXPECT_EQ(h.debug[0].shown, c.requested);
    }
}

TEST(CoordinatorPrediction, NoContextIsSuppressed) {
    CoordinatorHarness h;
    h.field->focused = false;
    // Two keys make one suppressed run, since the second restarts the debounce.
    h.type("ab");
    h.advance(80);
    EXPECT_EQ(h.stats().suppressedBeforePredict, 1);
    ASSERT_EQ(h.debug.size(), 1u);
    EXPECT_EQ(h.debug[0].contextSource, std::nullopt);
    EXPECT_EQ(h.debug[0].bundleID, "org.example.Editor");  // from the frontmost application
    EXPECT_EQ(h.debug[0].prefix, "");
}

TEST(CoordinatorPrediction, OutcomeOfEachKindOfResult) {
    struct Case {
        const char* name;
        std::optional<Suggestion> result;
        bool preciseCaret;
        const char* before;
        bool shown;
        bool debugHasSource;
    };
    // An answer with text and an abstention keep their source in the record even if nothing is
    // drawn. An empty text is treated like no answer and leaves the source unset.
    const Case cases[] = {
        {"text at a precise caret", suggestion("world"), true, "Hello ", true, true},
        {"abstention", Suggestion::abstained("mlx", Suggestion::Abstention::lowConfidence), true, "Hello ", false,
         true},
        {"text at the field's frame", suggestion("world"), false, "Hello ", false, true},
        {"nothing", std::nullopt, true, "Hello ", false, false},
        {"empty text", suggestion(""), true, "Hello ", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorHarness h;
        h.nextAnswer = c.result;
        h.field->exposesCaretRect = c.preciseCaret;
        h.typeAndPredict(c.before);
        EXPECT_EQ(h.overlay->visible, c.shown);
        EXPECT_EQ(h.stats().shown, c.shown ? 1 : 0);
        EXPECT_EQ(h.stats().requests, 1);
        EXPECT_EQ(h.stats().abstentionsByReason.count("low-confidence"), c.result && c.result->abstention ? 1u : 0u);
        // Counted when there is text to show but the caret is known just from the field's frame,
        // which is not precise enough beside existing text.
        EXPECT_EQ(h.stats().suppressedNoCaret, c.preciseCaret ? 0 : 1);
        EXPECT_EQ(h.stats().emptyResults, (!c.result || (c.result->text.empty() && !c.result->abstention)) ? 1 : 0);
        ASSERT_EQ(h.debug.size(), 1u);
        EXPECT_EQ(h.debug[0].shown, c.shown);
        EXPECT_EQ(h.debug[0].suggestionSource.has_value(), c.debugHasSource);
        if (c.shown) {
            EXPECT_EQ(h.overlay->at, testing::FakeFieldReader::rectAt(6));
            EXPECT_EQ(h.overlay->style.fontName, "DejaVu Sans");
            // One latency of 80 ms: the debounce alone, since the manual clock stands still while
            // the job runs.
            EXPECT_EQ(h.stats().latencyMillis, std::vector<double>{80});
        }
    }
}

TEST(CoordinatorPrediction, AFrameCaretStillDrawsInAnEmptyField) {
    MurvelSettings settings;
    // Without this the empty text would be suppressed before the caret mattered. In the test above
    // the same kind of caret stopped the ghost, because the field held text.
    settings.minPrefixLength = 0;
    CoordinatorHarness h(settings);
    h.field->exposesCaretRect = false;
    h.c().forcePredict();
    h.advance(0);
    h.answer();
    EXPECT_TRUE(h.overlay->visible);
    EXPECT_EQ(h.overlay->at, (Rect{104, 203, 1, 16}));
}

TEST(CoordinatorPrediction, DebugRecordDescribesTheRun) {
    MurvelSettings settings;
    settings.includeScreenText = true;
    CoordinatorHarness h(settings);
    h.c().start();
    h.nextAnswer = suggestion("ld", "dictionary.word");
    h.type("Hello wor");
    h.advance(80);
    // The job is already queued, so this time falls between request and answer. It gives
    // predictMillis 12 and, with the 80 ms debounce, endToEndMillis 92.
    h.advance(12);  // the predictor takes 12 ms
    h.answer();
    ASSERT_EQ(h.debug.size(), 1u);
    const DebugInfo& info = h.debug[0];
    EXPECT_EQ(info.bundleID, "org.example.Editor");
    EXPECT_EQ(info.appName, "Editor");
    EXPECT_EQ(info.fieldLabel, "Message");
    EXPECT_EQ(info.windowTitle, "Draft");
    EXPECT_EQ(info.screenChars, 12);
    EXPECT_EQ(info.clipboardChars, 0);
    EXPECT_EQ(info.contextSource, ContextSource::accessibility);
    EXPECT_EQ(info.prefix, "wor");
    EXPECT_EQ(info.suggestionSource, "dictionary.word");
    EXPECT_EQ(info.caretSource, "glyph⁻¹.maxX");
    EXPECT_EQ(info.caretRect, testing::FakeFieldReader::rectAt(9));
    EXPECT_EQ(info.captureMillis, 0);
    EXPECT_EQ(info.predictMillis, 12);
    EXPECT_EQ(info.endToEndMillis, 92);
    EXPECT_TRUE(info.shown);
    EXPECT_EQ(h.stats().shownBySource.at("dictionary.word"), 1);
}

TEST(CoordinatorPrediction, ATypedCharacterCancelsTheRunningPrediction) {
    CoordinatorHarness h;
    h.type("Hello wo");
    h.advance(80);
    ASSERT_EQ(h.runner->pending(), 1u);  // the predictor is working
    h.type("r");
    // Both requests now wait in the runner, and answer() runs the older one first. A single entry
    // in `shown` then proves that the cancelled run drew nothing.
    h.advance(80);
    h.nextAnswer = suggestion("rld");
    h.answer();
    EXPECT_EQ(h.stats().requests, 2);
    EXPECT_EQ(h.stats().cancelledBeforeResult, 1);
    EXPECT_EQ(h.stats().shown, 1);
    EXPECT_EQ(h.overlay->shown, std::vector<std::string>{"rld"});
    EXPECT_EQ(h.debug.size(), 1u);  // a cancelled run makes no record
}

// A result captured before the caret left must not appear at the new place.
TEST(CoordinatorPrediction, AResultFromBeforeTheCaretLeftIsDropped) {
    struct Case {
        const char* name;
        // What happens while a request is held. Escape has something to dismiss here, because
        // typing "l" leaves "d and more" on screen.
        std::function<void(CoordinatorHarness&)> leave;
    };
    const Case cases[] = {
        {"arrow key", [](CoordinatorHarness& h) { h.press(KeyEvent(KeyEvent::Kind::navigation)); }},
        {"focus change", [](CoordinatorHarness& h) { h.c().handleFocusChanged(); }},
        {"other key", [](CoordinatorHarness& h) { h.press(KeyEvent(KeyEvent::Kind::other, {}, 36)); }},
        {"escape with a ghost", [](CoordinatorHarness& h) { h.escape(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorHarness h;
        h.nextAnswer = suggestion("ld and more");
        h.typeAndPredict("Hello wor");
        ASSERT_TRUE(h.overlay->visible);
        h.type("l");  // types through, and asks again
        h.advance(80);
        ASSERT_EQ(h.runner->pending(), 1u);
        c.leave(h);
        // This would fit the text exactly, so it stays off screen only because the run was
        // cancelled.
        h.nextAnswer = suggestion("d and more");
        h.answer();
        EXPECT_FALSE(h.overlay->visible);
        EXPECT_FALSE(h.c().activeSuggestion());
        EXPECT_EQ(h.stats().cancelledBeforeResult, 1);
        EXPECT_EQ(h.stats().shown, 1);
        EXPECT_FALSE(h.tab());  // nothing to accept there
    }
}

TEST(CoordinatorPrediction, PartialsGrowTheGhostAndStaleOnesAreDropped) {
    Predictor::PartialHandler late;
    auto streaming = std::make_shared<ScriptedPredictor>([&](const TextContext&, const Predictor::PartialHandler& on) {
        // Each partial holds the whole text so far, not just the new piece, so each drawing
        // replaces the one before.
        on(suggestion("for "));
        on(suggestion("for your "));
        // The handler is kept beyond the call, so the test can send partials after the final
        // result.
        late = on;
        return std::optional<Suggestion>(suggestion("for your help"));
    });
    CoordinatorHarness h({}, streaming);
    h.typeAndPredict("Thanks ");
    EXPECT_EQ(h.overlay->shown, (std::vector<std::string>{"for ", "for your ", "for your help"}));
    EXPECT_EQ(h.stats().shown, 1);  // partials are not counted

    // A partial arriving after the final result is not drawn.
    late(suggestion("for your kind "));
    // Partials go through the loop as well; without this the check would pass before the partial
    // had a chance to be drawn.
    h.loop->runPending();
    EXPECT_EQ(h.overlay->text, "for your help");

    // Nor one arriving after the ghost was dismissed.
    h.escape();
    late(suggestion("for your kind "));
    h.loop->runPending();
    EXPECT_FALSE(h.overlay->visible);
}

TEST(CoordinatorPrediction, PartialsNeedAnEnabledLivePipelineAndADrawableCaret) {
    // An abstention or an empty text sent as a partial is skipped, and the missing final result
    // then takes the drawn "for " away.
    auto streaming = std::make_shared<ScriptedPredictor>([](const TextContext&, const Predictor::PartialHandler& on) {
        on(suggestion("for "));
        on(Suggestion::abstained("mlx", Suggestion::Abstention::lowMargin));
        on(suggestion(""));
        return std::optional<Suggestion>();
    });
    CoordinatorHarness h({}, streaming);
    h.field->exposesCaretRect = false;
    h.typeAndPredict("Thanks ");
    EXPECT_EQ(h.overlay->shows, 0);
    h.field->exposesCaretRect = true;
    h.typeAndPredict("a ");
    EXPECT_EQ(h.overlay->shown,
              std::vector<std::string>{"for "});  // only the real partial, then the empty end hides it
    EXPECT_FALSE(h.overlay->visible);
}

TEST(CoordinatorPrediction, TheDebounceFromSettingsIsClamped) {
    struct Case {
        std::int64_t stored;
        int waits;
    };
    // The wait is kept between 0 and 2000 ms: -500 becomes 0, and 2001 and the huge value both
    // become 2000. The request count rises when the wait ends, so answer() is not needed here.
    const Case cases[] = {{80, 80}, {0, 0}, {-500, 0}, {1'000'000'000'000'000, 2000}, {2001, 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        MurvelSettings settings;
        settings.debounceMilliseconds = c.stored;
        CoordinatorHarness h(settings);
        h.type("Hi");
        if (c.waits > 0) {
            h.advance(c.waits - 1);
            EXPECT_EQ(h.stats().requests, 0);
        }
        h.advance(1);
        EXPECT_EQ(h.stats().requests, 1);
    }
}

TEST(CoordinatorPrediction, SwitchingSuggestionsOffHidesTheGhostAndCancels) {
    CoordinatorHarness h;
    h.typeAndPredict("Hello ");
    ASSERT_TRUE(h.overlay->visible);
    // Matches the start of "world", so "rld" is still on screen while the new request is held.
    h.type("wo");
    h.advance(80);
    ASSERT_EQ(h.runner->pending(), 1u);
    MurvelSettings off;
    off.enabled = false;
    // Unlike setSettings in the key tests, applySettings acts on the running pipeline: it hides
    // the ghost and cancels the held request.
    h.c().applySettings(off);
    EXPECT_FALSE(h.overlay->visible);
    h.answer();
    EXPECT_FALSE(h.overlay->visible);
    EXPECT_EQ(h.stats().cancelledBeforeResult, 1);
    // Every key passes now, so nothing could have dismissed a ghost left behind.
    EXPECT_FALSE(h.escape());
}

TEST(CoordinatorPrediction, ReplacingThePredictorCancelsAndDismisses) {
    CoordinatorHarness h;
    h.typeAndPredict("Hello ");
    h.type("wo");
    h.advance(80);
    auto replacement = std::make_shared<ScriptedPredictor>([](const TextContext&, const Predictor::PartialHandler&) {
        return std::optional<Suggestion>(suggestion("x"));
    });
    // The held job was made for the old predictor. It still runs in answer(), but its result
    // counts as cancelled, and the single entry in `asked` below shows that the replacement was
    // not given that request.
    h.c().replacePredictor(replacement);
    EXPECT_FALSE(h.overlay->visible);
    h.answer();
    EXPECT_EQ(h.stats().cancelledBeforeResult, 1);
    h.typeAndPredict("r");
    EXPECT_EQ(replacement->asked.size(), 1u);
    EXPECT_EQ(h.overlay->text, "x");
}

TEST(CoordinatorPrediction, ACoordinatorGoneBeforeItsResultIgnoresIt) {
    CoordinatorHarness h;
    h.type("Hello ");
    h.advance(80);
    // From here c() and stats() must not be used, as both go through this pointer. The job is
    // still held by the runner and has to cope with the coordinator being gone.
    h.coordinator.reset();
    h.answer();  // the posted result finds no coordinator
    EXPECT_FALSE(h.overlay->visible);
}

}  // namespace
}  // namespace murvel
