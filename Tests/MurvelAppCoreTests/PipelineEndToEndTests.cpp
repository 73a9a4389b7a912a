// The whole road of a keystroke on the shipped tiny model: the real
// coordinator, capture, model predictor and dictionary fallback, with fake
// desktop adapters on the manual clock.

#include "CoordinatorHarness.hpp"
#include "ModelRuntime/ModelRuntime.hpp"
#include "MurvelBase/MurvelLog.hpp"
#include "PredictionEngine/DictionaryPredictor.hpp"
#include "PredictionEngine/FallbackPredictor.hpp"
#include "PredictionEngine/ShippedSetup.hpp"
#include "TestSupport/FixtureDownloader.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace murvel {
namespace {

using namespace testing;
using std::chrono::milliseconds;

class RecordingTracer final : public TracingHook {
public:
    std::vector<std::string> events;
    void beginInterval(std::string_view name, std::uint64_t) override {
        events.push_back("begin " + std::string(name));
    }
    void endInterval(std::string_view name, std::uint64_t) override { events.push_back("end " + std::string(name)); }
};

constexpr KeystrokeShortcut toggleKey{96, EventFlags::control};

struct Pipeline {
    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
    std::shared_ptr<FakeFieldReader> field = std::make_shared<FakeFieldReader>();
    std::shared_ptr<RecordingOverlay> overlay = std::make_shared<RecordingOverlay>();
    std::shared_ptr<FieldInserter> inserter = std::make_shared<FieldInserter>(field);
    std::vector<DebugInfo> debug;
    std::unique_ptr<Coordinator> coordinator;

    explicit Pipeline(std::shared_ptr<const Predictor> predictor) {
        field->text = std::string();
        field->caret = 0;
        MurvelSettings settings;
        settings.toggleShortcut = toggleKey;
        settings.includeAppContext = false;  // the bare text, so the tiny model continues it with several words
        CoordinatorAdapters adapters;
        adapters.loop = loop;
        adapters.fieldReader = field;
        adapters.overlay = overlay;
        adapters.inserter = inserter;  // the predictor runs on the coordinator's own thread
        coordinator = std::make_unique<Coordinator>(std::move(predictor), settings, settings.makePolicyStore(),
                                                    std::move(adapters));
        coordinator->onDebugSnapshot = [this](const DebugInfo& info) { debug.push_back(info); };
    }

    bool press(const KeyEvent& event) {
        const bool swallowed = coordinator->handle(event);
        if (!swallowed && event.kind == KeyEvent::Kind::character) field->insertAtCaret(event.text);
        return swallowed;
    }
    bool key(const char* text) { return press(KeyEvent::character(text)); }
    void advance(int millis) { loop->advance(milliseconds(millis)); }
    // Waits in real time for the predictor's answers to come back to the main thread.
    bool pumpUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 400 && !done(); ++i) loop->waitForPosted(milliseconds(25));
        return done();
    }
    bool awaitResult() {
        return pumpUntil([&] { return !coordinator->isPredictionScheduled(); });
    }
    const SessionStats& stats() const { return coordinator->stats(); }
};

std::shared_ptr<const Predictor> shippedChain(const std::shared_ptr<ModelRuntime>& runtime, const ModelChoice& choice) {
    ShippedSetup setup(choice, std::nullopt, CompletionLength::medium, "", {});
    return std::make_shared<FallbackPredictor>(
        setup.predictor(runtime), std::make_shared<DictionaryPredictor>(DictionaryPredictor::defaultWords(),
                                                                        DictionaryPredictor::defaultPhrases()));
}

TEST(PipelineEndToEnd, TheRoadOfAKeystrokeOnTheTinyModel) {
    ModelChoice choice("test-org/tiny-qwen2-base", "Tiny", 1, true, ModelFamily::qwen2);
    // A private base: the runtime keeps its repacked weights' cache file below it.
    const testing::TemporaryFolder base("murvel-pipeline");
    auto runtime = std::make_shared<ModelRuntime>(
        choice, base.path(), 120, ModelRuntime::Parts{std::make_shared<FixtureDownloader>(), nullptr, nullptr});
    runtime->warm();
    for (int i = 0; i < 400 && !runtime->isResident(); ++i) std::this_thread::sleep_for(milliseconds(25));
    ASSERT_TRUE(runtime->isResident());
    Pipeline p(shippedChain(runtime, choice));
    RecordingTracer tracer;
    MurvelLog::setTracingHook(&tracer);

    // Typing "Thanks fo": every character passes; one prediction 80 ms after the last.
    for (const char* ch : {"T", "h", "a", "n", "k", "s", " ", "f", "o"}) {
        EXPECT_FALSE(p.key(ch));
        p.advance(10);
    }
    EXPECT_EQ(*p.field->text, "Thanks fo");
    p.advance(69);
    EXPECT_EQ(p.stats().requests, 0);
    p.advance(1);
    EXPECT_EQ(p.stats().requests, 1);
    ASSERT_TRUE(p.awaitResult());
    MurvelLog::setTracingHook(nullptr);
    EXPECT_EQ(tracer.events, (std::vector<std::string>{"begin capture", "end capture", "begin predict", "end predict",
                                                       "begin render", "end render"}));

    // Growing partial ghosts, each a word longer, then the final ghost.
    const std::vector<std::string> drawn = p.overlay->shown;
    ASSERT_GE(drawn.size(), 2u);
    for (std::size_t i = 1; i + 1 < drawn.size(); ++i) {
        EXPECT_TRUE(drawn[i].starts_with(drawn[i - 1])) << drawn[i - 1] << " → " << drawn[i];
    }
    ASSERT_TRUE(p.overlay->visible);
    const std::string ghost = p.overlay->text;
    ASSERT_TRUE(p.coordinator->activeSuggestion());
    EXPECT_EQ(p.coordinator->activeSuggestion()->source, "mlx");
    EXPECT_EQ(p.overlay->at, FakeFieldReader::rectAt(9));
    ASSERT_EQ(p.debug.size(), 1u);
    EXPECT_TRUE(p.debug[0].shown);
    EXPECT_EQ(p.debug[0].prefix, "fo");
    EXPECT_EQ(p.debug[0].suggestionSource, "mlx");
    EXPECT_EQ(p.debug[0].endToEndMillis, 80);
    EXPECT_EQ(p.stats().shown, 1);

    // Tab inserts the next word chunk; the field shows it 30 ms later.
    const std::string chunk(p.coordinator->activeSuggestion()->nextWordChunk());
    const std::string rest = ghost.substr(chunk.size());
    ASSERT_FALSE(rest.empty()) << "the tiny model gave one word: " << ghost << " drawn "
                               << ::testing::PrintToString(drawn);
    p.inserter->lag = true;
    EXPECT_TRUE(p.press(KeyEvent(KeyEvent::Kind::tab)));
    EXPECT_EQ(p.inserter->inserted, std::vector<std::string>{chunk});
    p.advance(30);
    EXPECT_EQ(p.stats().requests, 1);                      // retried at 0 and 25 ms: the field lags
    EXPECT_EQ(p.overlay->at, FakeFieldReader::rectAt(9));  // the rest waits where it was
    p.inserter->deliver();
    p.advance(2);  // the 32 ms poll sees the text and re-anchors the rest
    EXPECT_EQ(p.overlay->text, rest);
    EXPECT_EQ(p.overlay->at, FakeFieldReader::rectAt(9 + static_cast<std::int64_t>(chunk.size())));
    EXPECT_FALSE(p.coordinator->isAcceptDisplayPending());
    p.advance(18);  // the 50 ms retry finds the text and asks
    EXPECT_EQ(p.stats().requests, 2);
    ASSERT_TRUE(p.awaitResult());
    EXPECT_EQ(p.stats().accepted, 1);

    // Type-through of the next character of the new ghost.
    ASSERT_TRUE(p.overlay->visible);
    ASSERT_GT(p.overlay->text.size(), 1u);
    {
        const std::string next = p.overlay->text;
        const std::string first(Unicode::prefix(next, 1));
        EXPECT_FALSE(p.key(first.c_str()));
        EXPECT_EQ(p.overlay->text, next.substr(first.size()));
        EXPECT_EQ(p.stats().typedThrough, 1);
        // Escape with a ghost dismisses it; without one it passes.
        EXPECT_TRUE(p.press(KeyEvent(KeyEvent::Kind::escape)));
        EXPECT_FALSE(p.overlay->visible);
        EXPECT_EQ(p.stats().dismissed, 1);
    }
    EXPECT_FALSE(p.press(KeyEvent(KeyEvent::Kind::escape)));
    p.advance(100);
    ASSERT_TRUE(p.awaitResult());

    // A typed character cancels the running prediction.
    const auto cancelledBefore = p.stats().cancelledBeforeResult;
    p.key(" ");
    p.advance(80);
    ASSERT_TRUE(p.coordinator->isPredictionScheduled());
    p.key("o");
    p.key("k");
    ASSERT_TRUE(p.pumpUntil([&] { return p.stats().cancelledBeforeResult == cancelledBefore + 1; }));
    p.advance(80);
    ASSERT_TRUE(p.awaitResult());

    // An arrow key during a running prediction: its result is not drawn at the new place.
    p.key(" ");
    p.advance(80);
    const auto shownBefore = p.stats().shown;
    EXPECT_FALSE(p.press(KeyEvent(KeyEvent::Kind::navigation)));
    ASSERT_TRUE(p.pumpUntil([&] { return p.stats().cancelledBeforeResult == cancelledBefore + 2; }));
    EXPECT_FALSE(p.overlay->visible);
    EXPECT_FALSE(p.coordinator->activeSuggestion());
    EXPECT_EQ(p.stats().shown, shownBefore);

    // Pause and resume with the toggle shortcut.
    const KeyEvent toggle(KeyEvent::Kind::other, toggleKey.flags(), toggleKey.keyCode);
    EXPECT_TRUE(p.press(toggle));
    EXPECT_TRUE(p.coordinator->isPaused());
    const auto requestsWhilePaused = p.stats().requests;
    EXPECT_FALSE(p.key("a"));
    EXPECT_FALSE(p.key("b"));
    p.advance(500);
    EXPECT_EQ(p.stats().requests, requestsWhilePaused);
    EXPECT_TRUE(p.press(toggle));
    EXPECT_FALSE(p.coordinator->isPaused());
    p.key("c");
    p.advance(80);
    EXPECT_EQ(p.stats().requests, requestsWhilePaused + 1);
    ASSERT_TRUE(p.awaitResult());

    // One debug record per prediction that reached an outcome.
    const SessionStats& stats = p.stats();
    EXPECT_EQ(static_cast<std::int64_t>(p.debug.size()),
              stats.requests - stats.cancelledBeforeResult + stats.suppressedBeforePredict);
    EXPECT_EQ(stats.cancelledBeforeResult, cancelledBefore + 2);
    EXPECT_EQ(stats.requests, stats.cancelledBeforeResult + stats.shown + stats.emptyResults + stats.suppressedNoCaret +
                                  stats.suppressedByGate());
    EXPECT_EQ(stats.ghostFates.empty(), false);
    EXPECT_EQ(stats.acceptedChars, static_cast<std::int64_t>(Unicode::characterCount(chunk)));
    EXPECT_EQ(stats.latencyMillis.front(), 80);
}

}  // namespace
}  // namespace murvel
