// The coordinator's own work per keystroke, without the model: key
// handling, type-through and the capture of a 2,048-unit window from a
// large field. It should cost nothing next to a prediction (aim: well under
// 50 µs per keystroke).

#include "ContextCaptureTests/FakeFieldReader.hpp"
#include "MurvelAppCore/Coordinator.hpp"
#include "MurvelAppCore/ManualMainLoop.hpp"

#include <benchmark/benchmark.h>

namespace murvel {
namespace {

using testing::FakeFieldReader;

class CountingOverlay final : public GhostRendering {
public:
    std::size_t shows = 0;
    void show(std::string_view text, const Rect&, const TextStyle&) override { shows += text.size(); }
    void hide() override {}
};

// Runs the predictor at once on the calling thread.
class InlineRunner final : public BackgroundRunner {
public:
    void run(std::function<void()> job) override { job(); }
};

class FixedPredictor final : public Predictor {
public:
    explicit FixedPredictor(std::string text) : text_(std::move(text)) {}

protected:
    std::optional<Suggestion> completeContext(const TextContext&, const CancellationToken&) const override {
        Suggestion s;
        s.text = text_;
        s.source = "mlx";
        return s;
    }

private:
    std::string text_;
};

// A document of 10,000 UTF-16 units with the caret at 8,000.
std::string longDocument() {
    std::string text;
    while (text.size() < 10'000) text += "The quick brown fox jumps over the lazy dog. ";
    text.resize(10'000);
    return text;
}

struct Bench {
    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
    std::shared_ptr<FakeFieldReader> field = std::make_shared<FakeFieldReader>();
    std::shared_ptr<CountingOverlay> overlay = std::make_shared<CountingOverlay>();
    std::unique_ptr<Coordinator> coordinator;

    explicit Bench(std::string ghost) {
        field->text = longDocument();
        field->caret = 8'000;
        CoordinatorAdapters adapters;
        adapters.loop = loop;
        adapters.fieldReader = field;
        adapters.overlay = overlay;
        adapters.runner = std::make_shared<InlineRunner>();
        MurvelSettings settings;
        coordinator = std::make_unique<Coordinator>(std::make_shared<FixedPredictor>(std::move(ghost)), settings,
                                                    settings.makePolicyStore(), std::move(adapters));
    }
};

// A typed character that does not match the ghost: buffer, dismissal and
// the restarted debounce timer.
void BM_KeyHandling(benchmark::State& state) {
    Bench bench("world");
    const KeyEvent key = KeyEvent::character("x");
    for (auto _ : state) benchmark::DoNotOptimize(bench.coordinator->handle(key));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyHandling);

// Typing through a 24-character ghost, one keystroke at a time; the ghost is
// shown again (capture and an instant prediction) once it is typed to its
// end, so that work is shared among the 24 keystrokes.
void BM_TypeThrough(benchmark::State& state) {
    const std::string ghost = "and the quick brown fox ";
    Bench bench(ghost);
    std::vector<KeyEvent> keys;
    for (char c : ghost) keys.push_back(KeyEvent::character(std::string(1, c)));
    for (auto _ : state) {
        bench.coordinator->forcePredict();
        bench.loop->runPending();
        for (const auto& key : keys) benchmark::DoNotOptimize(bench.coordinator->handle(key));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_TypeThrough);

// The capture of the context at the caret: 2,048 units before, 512 after,
// selection, caret rectangle, style and application context.
void BM_CaptureAssembly(benchmark::State& state) {
    auto field = std::make_shared<FakeFieldReader>();
    field->text = longDocument();
    field->caret = 8'000;
    ContextCapture capture(field, AppPolicyStore());
    for (auto _ : state) {
        auto context = capture.capture();
        benchmark::DoNotOptimize(context);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureAssembly);

// One whole debounced run up to the predictor and its drawing, the model
// answering at once: the fixed cost a prediction adds on the main thread.
void BM_PredictionRunWithoutModel(benchmark::State& state) {
    Bench bench("world");
    for (auto _ : state) {
        bench.coordinator->forcePredict();
        bench.loop->runPending();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PredictionRunWithoutModel);

}  // namespace
}  // namespace murvel

BENCHMARK_MAIN();
