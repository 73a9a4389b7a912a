/*
 * Wires a Coordinator to fakes that record its calls, so a test can drive it by keys and clock and
 * then read what came out. press() hands a key to the coordinator and edits the shared field if
 * the key was passed on. advance() moves the clock so that the debounce can end, which puts a job
 * into the runner. answer() runs the waiting jobs and then the loop, because results come back as
 * posted work; skipping one of these steps leaves the prediction at that point.
 */
#pragma once

// A coordinator on the manual clock with recording adapters over an
// in-memory field, and a predictor whose answers the test scripts. The
// predictor's jobs wait until the test runs them, so every interleaving of
// keys and results can be set up exactly.

#include "../ContextCaptureTests/FakeFieldReader.hpp"
#include "MurvelAppCore/Coordinator.hpp"
#include "MurvelAppCore/ManualMainLoop.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace murvel::testing {

class RecordingOverlay final : public GhostRendering {
public:
    bool visible = false;
    std::string text;
    Rect at;
    TextStyle style;
    int shows = 0;
    std::vector<std::string> shown;  // every text drawn, in order
    void show(std::string_view t, const Rect& caret, const TextStyle& s) override {
        visible = true;
        text = std::string(t);
        at = caret;
        style = s;
        ++shows;
        shown.push_back(text);
    }
    // Clears the current text but keeps position, style, count and history, so a test can still
    // check what was drawn before the ghost went away.
    void hide() override {
        visible = false;
        text.clear();
    }
};

// Inserts into the fake field; with `lag` the field shows the text only
// when the test calls deliver().
class FieldInserter final : public TextInserting {
public:
    explicit FieldInserter(std::shared_ptr<FakeFieldReader> field) : field_(std::move(field)) {}
    bool succeeds = true;
    bool lag = false;
    std::vector<std::string> inserted;
    std::vector<AppPolicy> policies;
    std::string undelivered;
    bool insert(std::string_view text, const AppPolicy& policy) override {
        // A refused insertion returns before anything is recorded, so `inserted` and the field
        // both stay as they were.
        if (!succeeds) return false;
        inserted.emplace_back(text);
        policies.push_back(policy);
        if (lag) {
            // Success is reported although the field still holds the old text. Several insertions
            // collect here and arrive as one string.
            undelivered += text;
        } else {
            field_->insertAtCaret(text);
        }
        return true;
    }
    // Inserts at the caret as it is now, not where it was at insert(), and empties the buffer so
    // the text is not delivered twice.
    void deliver() {
        field_->insertAtCaret(undelivered);
        undelivered.clear();
    }

private:
    std::shared_ptr<FakeFieldReader> field_;
};

class RecordingAccessory final : public AccessoryPresenting {
public:
    std::function<void()> onClick;
    std::optional<Rect> shownAt;
    void setOnClick(std::function<void()> c) override { onClick = std::move(c); }
    void show(const Rect& caret) override { shownAt = caret; }
    void hide() override { shownAt.reset(); }
};

class RecordingScreenText final : public ScreenTextProviding {
public:
    bool enabled = false;
    int refreshes = 0;
    int clears = 0;
    std::optional<std::string> text;
    void setEnabled(bool e) override { enabled = e; }
    void refresh(bool) override {
        // Counts the call even while disabled, but yields text only when enabled. The 12
        // characters of "screen words" are what the debug record test expects as screenChars.
        ++refreshes;
        if (enabled) text = "screen words";
    }
    void clear() override {
        ++clears;
        text.reset();
    }
    std::optional<std::string> latestText() override { return text; }
};

class HeldRunner final : public BackgroundRunner {
public:
    void run(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }
    // Runs the oldest job on the calling thread.
    bool runOne() {
        std::function<void()> job;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) return false;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Called after the lock is released: the mutex is not recursive, so a job that called
        // run() or pending() while it was held would deadlock.
        job();
        return true;
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
};

// Answers each context through `answer`; records what it was asked.
class ScriptedPredictor final : public Predictor {
public:
    using Answer = std::function<std::optional<Suggestion>(const TextContext&, const PartialHandler&)>;
    explicit ScriptedPredictor(Answer answer) : answer_(std::move(answer)) {}
    // Mutable because the predictor's methods are const. It grows when a job runs, not when the
    // job is queued.
    mutable std::vector<TextContext> asked;

protected:
    std::optional<Suggestion> completeContext(const TextContext& context, const CancellationToken&) const override {
        asked.push_back(context);
        // The handler on this path is an empty one, so an answer that calls its handler has to be
        // asked through the streaming method.
        return answer_(context, {});
    }
    std::optional<Suggestion> completeContextStreaming(const TextContext& context, const PartialHandler& onPartial,
                                                       const CancellationToken&) const override {
        asked.push_back(context);
        return answer_(context, onPartial);
    }

private:
    Answer answer_;
};

inline Suggestion suggestion(std::string text, std::string source = "mlx") {
    Suggestion s;
    // A fresh id each time lets a test tell a ghost that was carried on from a new one with the
    // same text.
    s.id = Uuid::random();
    s.text = std::move(text);
    s.source = std::move(source);
    return s;
}

// Has to stay where it was built, since the predictor's answer and the debug callback both capture
// `this`. The coordinator is declared last and so is destroyed first, while the other members
// still exist.
struct CoordinatorHarness {
    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
    std::shared_ptr<FakeFieldReader> field = std::make_shared<FakeFieldReader>();
    std::shared_ptr<RecordingOverlay> overlay = std::make_shared<RecordingOverlay>();
    std::shared_ptr<FieldInserter> inserter = std::make_shared<FieldInserter>(field);
    std::shared_ptr<RecordingAccessory> accessory = std::make_shared<RecordingAccessory>();
    std::shared_ptr<RecordingScreenText> screenText = std::make_shared<RecordingScreenText>();
    std::shared_ptr<HeldRunner> runner = std::make_shared<HeldRunner>();
    // By default every request is answered with `nextAnswer`.
    std::optional<Suggestion> nextAnswer = suggestion("world");
    // Reads `nextAnswer` when the job runs, so a test may change it after the request was made and
    // before answer().
    std::shared_ptr<ScriptedPredictor> predictor = std::make_shared<ScriptedPredictor>(
        [this](const TextContext&, const Predictor::PartialHandler&) { return nextAnswer; });
    std::vector<DebugInfo> debug;
    std::unique_ptr<Coordinator> coordinator;

    explicit CoordinatorHarness(MurvelSettings settings = {}, std::shared_ptr<const Predictor> custom = nullptr) {
        CoordinatorAdapters adapters;
        adapters.loop = loop;
        adapters.fieldReader = field;
        adapters.overlay = overlay;
        adapters.inserter = inserter;
        adapters.accessory = accessory;
        adapters.screenText = screenText;
        adapters.runner = runner;
        coordinator = std::make_unique<Coordinator>(custom ? custom : predictor, settings, settings.makePolicyStore(),
                                                    std::move(adapters));
        coordinator->onDebugSnapshot = [this](const DebugInfo& info) { debug.push_back(info); };
    }

    Coordinator& c() { return *coordinator; }
    const SessionStats& stats() { return coordinator->stats(); }

    // A key press; a passed character or deletion reaches the field as the
    // application would apply it.
    bool press(const KeyEvent& event) {
        // The verdict decides whether the field changes at all, so handle() comes first. Arrows
        // and other keys leave the fake field and its caret alone.
        const bool swallowed = coordinator->handle(event);
        if (!swallowed && event.kind == KeyEvent::Kind::character) field->insertAtCaret(event.text);
        if (!swallowed && event.kind == KeyEvent::Kind::deletion) field->deleteBeforeCaret();
        return swallowed;
    }
    void type(std::string_view text) {
        Unicode::forEachCharacter(text, [&](std::string_view ch) {
            press(KeyEvent::character(std::string(ch)));
            return true;
        });
    }
    bool tab() { return press(KeyEvent(KeyEvent::Kind::tab)); }
    bool escape() { return press(KeyEvent(KeyEvent::Kind::escape)); }
    void advance(int millis) { loop->advance(std::chrono::milliseconds(millis)); }
    // Lets the predictor answer every request made so far and delivers the answers.
    void answer() {
        while (runner->runOne()) {
        }
        loop->runPending();
    }
    // Types, waits out the debounce and lets the predictor answer.
    void typeAndPredict(std::string_view text) {
        type(text);
        // 80 ms is the default debounce; with a longer one set, no request would be waiting for
        // answer() and no ghost would appear.
        advance(80);
        answer();
    }
};

}  // namespace murvel::testing
