// The prediction loop: debounced scheduling, the run (capture, suppression,
// the wait for accepted text, the predictor off the main thread with
// partial ghosts), the outcome and its statistics and debug record.

#include "MurvelAppCore/Coordinator.hpp"

#include "MurvelBase/MurvelLog.hpp"
#include "MurvelBase/Unicode.hpp"

#include <algorithm>

namespace murvel {

namespace {

void beginInterval(std::string_view name, std::uint64_t signpost) {
    // The hook is optional: with none installed, tracing does nothing. Each begin is matched to
    // its end by the same name and signpost.
    if (auto* hook = MurvelLog::tracingHook()) hook->beginInterval(name, signpost);
}

void endInterval(std::string_view name, std::uint64_t signpost) {
    if (auto* hook = MurvelLog::tracingHook()) hook->endInterval(name, signpost);
}

}  // namespace

// One run that reached the predictor; shared with the job on the runner.
struct Coordinator::PredictRun {
    // Cancelled on the main thread by cancelPredictTask(); the job sees it through the token given
    // to the predictor and before it posts a partial.
    CancellationSource cancellation;
    std::uint64_t signpost = 0;
    std::uint64_t epoch = 0;
    // The value of invalidations_ at capture. A different value when the result arrives means the
    // text was captured for a place the user has since left.
    std::uint64_t invalidationsAtCapture = 0;
    // Shared and const because the runner reads it in the predictor while the main thread may read
    // it for a partial ghost.
    std::shared_ptr<const TextContext> context;
    double captureMillis = 0;
    MainLoop::TimePoint predictStart{};
    // Written by the job before it posts its result, read after.
    PromptNote note;
};

// Out-of-range settings are pulled to the nearest bound: 5000 gives 2000, -10 gives 0.
std::int64_t Coordinator::debounceMillis() const {
    return std::clamp<std::int64_t>(settings_.debounceMilliseconds, 0, maxDebounceMilliseconds);
}

// True from scheduling until the result is back on the main thread, so it covers both the sleeping
// timer and the awaited run.
bool Coordinator::isPredictionScheduled() const {
    return predictTimer_.has_value() || predictRun_ != nullptr;
}

void Coordinator::cancelPredictTask() {
    if (predictTimer_) {
        loop_->cancelTimer(*predictTimer_);
        predictTimer_.reset();
    }
    if (predictRun_) {
        // The run finishes on the runner and then only counts itself cancelled.
        predictRun_->cancellation.cancel();
        predictRun_.reset();
    }
}

void Coordinator::schedulePredict(std::optional<std::int64_t> afterMillis) {
    const std::int64_t delay =
        afterMillis ? std::clamp<std::int64_t>(*afterMillis, 0, maxDebounceMilliseconds) : debounceMillis();
    scheduleRun(std::chrono::milliseconds(delay));
}

// Skips only the debounce. It still replaces a waiting timer or run, and runPredict() still
// applies its suppression checks.
void Coordinator::forcePredict() {
    scheduleRun(std::chrono::nanoseconds(0));
}

void Coordinator::scheduleRun(std::chrono::nanoseconds delay) {
    // Keeps at most one timer or run current, so a burst of keys ends in a single prediction after
    // the last one.
    cancelPredictTask();
    // Latency to the shown ghost counts from here, debounce included. A retry while waiting for
    // accepted text sets it again.
    scheduleTime_ = loop_->now();
    std::weak_ptr<int> alive = alive_;
    predictTimer_ = loop_->startTimer(delay, [this, alive] {
        if (!alive.lock()) return;
        // Cleared before the run because runPredict() may schedule again, and a timer that has
        // already fired must not be cancelled or reported as scheduled.
        predictTimer_.reset();
        runPredict();
    });
}

void Coordinator::runPredict() {
    const std::uint64_t signpost = MurvelLog::makeSignpostID();
    const auto captureStart = loop_->now();
    beginInterval("capture", signpost);
    std::optional<TextContext> context = capture_->capture();
    endInterval("capture", signpost);
    const double captureMillis = millisSince(captureStart);

    // With a minimum of 3, a two-character word prefix is too short, but text ending in a space
    // passes even though no new word has begun.
    const bool shortWord =
        context &&
        static_cast<std::int64_t>(Unicode::characterCount(context->currentWordPrefix())) < settings_.minPrefixLength &&
        !context->textBeforeCursor.ends_with(' ');
    if (!context || context->hasSelection() || shortWord) {
        stats_.noteSuppressedBeforePredict();
        dismiss(SessionStats::GhostFate::superseded);
        emitDebug(context, std::nullopt, captureMillis, 0, false, {});
        return;
    }
    // Predicting now would continue text that lacks the accepted words. Each retry after 25 ms
    // captures afresh, until the field shows the insertion or its 250 ms window runs out.
    if (!reflectsPendingInsertion(*context)) {
        schedulePredict(retryDelay.count());
        return;
    }
    // The wait is over, so the ghost's remainder moves to the freshly captured caret, or is hidden
    // when there is none.
    if (pendingAcceptDisplay_) applyPendingAcceptDisplay(context->caretBounds);

    auto run = std::make_shared<PredictRun>();
    run->signpost = signpost;
    run->invalidationsAtCapture = invalidations_;
    // The context is moved out here; everything after this must read it through the run.
    run->context = std::make_shared<const TextContext>(std::move(*context));
    run->captureMillis = captureMillis;
    run->predictStart = loop_->now();
    beginInterval("predict", signpost);
    stats_.noteRequest();
    // Partials carry this number and are drawn only while displayEpoch_ still equals it.
    run->epoch = ++displayEpoch_;
    predictRun_ = run;

    // The job uses its own copies of the loop and predictor, so replacing the predictor midway
    // does not disturb it. It touches `this` only in posted closures, after checking `alive` on
    // the main thread.
    std::weak_ptr<int> alive = alive_;
    std::shared_ptr<MainLoop> loop = loop_;
    std::shared_ptr<const Predictor> predictor = predictor_;
    runner_->run([this, alive, loop, predictor, run] {
        const auto onPartial = [this, alive, loop, run](const Suggestion& partial) {
            if (run->cancellation.isCancelled()) return;
            loop->post([this, alive, run, partial] {
                if (alive.lock()) showPartial(partial, run->epoch, *run->context);
            });
        };
        // The predictor fills run->note during this call. Posting the result afterwards is what
        // makes the note readable on the main thread.
        std::optional<Suggestion> result = predictor->complete(*run->context, onPartial, run->cancellation.token(), run->note);
        loop->post([this, alive, run, result = std::move(result)]() mutable {
            if (alive.lock()) finishPredict(run, std::move(result));
        });
    });
}

void Coordinator::finishPredict(const std::shared_ptr<PredictRun>& run, std::optional<Suggestion> result) {
    endInterval("predict", run->signpost);
    const double predictMillis = millisSince(run->predictStart);
    ++displayEpoch_;
    // A newer run may already hold the slot and must stay there.
    if (predictRun_ == run) predictRun_.reset();
    // A run superseded by a newer one, or captured before the caret left
    // (navigation, focus change, dismissal), belongs to another place.
    if (run->cancellation.isCancelled() || run->invalidationsAtCapture != invalidations_) {
        // Leaves the ghost alone, since whatever is displayed now does not belong to this run.
        stats_.noteCancelled();
        return;
    }
    const TextContext& context = *run->context;
    // Abstention is tested first, so it wins even if the result also carries text. The last branch
    // takes both a missing result and empty text.
    if (result && result->abstention) {
        stats_.noteAbstained(*result->abstention);
        dismiss(SessionStats::GhostFate::superseded);
        emitDebug(context, result->source, run->captureMillis, predictMillis, false, run->note);
    } else if (result && !result->text.empty() && context.canDrawInlineGhost()) {
        showResult(*result, context, run->signpost);
        emitDebug(context, result->source, run->captureMillis, predictMillis, true, run->note);
    } else if (result && !result->text.empty()) {
        stats_.noteSuppressedNoCaret();
        dismiss(SessionStats::GhostFate::superseded);
        emitDebug(context, result->source, run->captureMillis, predictMillis, false, run->note);
    } else {
        stats_.noteEmpty();
        dismiss(SessionStats::GhostFate::superseded);
        emitDebug(context, std::nullopt, run->captureMillis, predictMillis, false, run->note);
    }
}

void Coordinator::showResult(const Suggestion& result, const TextContext& context, std::uint64_t signpost) {
    active_ = result;
    activeBounds_ = context.caretBounds;
    activeStyle_ = context.style;
    // Reads the caret index from the field now, so later caret moves can be told apart from typing
    // through the ghost.
    anchorActive();
    // Keeps the longest length seen: a partial of 12 characters followed by a final 9 leaves 12.
    activeGhostChars_ = std::max(activeGhostChars_, static_cast<std::int64_t>(Unicode::characterCount(result.text)));
    beginInterval("render", signpost);
    // The dereference relies on finishPredict() having checked canDrawInlineGhost() first.
    overlay_->show(result.text, *activeBounds_, activeStyle_);
    endInterval("render", signpost);
    stats_.noteShown(result.source, millisSince(scheduleTime_));
}

void Coordinator::showPartial(const Suggestion& partial, std::uint64_t epoch, const TextContext& context) {
    // Suggestions may have been paused or switched off since the partial was posted, so that is
    // checked again here. Partials are not counted as shown; only showResult() does that.
    if (epoch != displayEpoch_ || !suggestionsLive() || partial.text.empty() || partial.abstention ||
        !context.canDrawInlineGhost()) {
        return;
    }
    active_ = partial;
    activeBounds_ = context.caretBounds;
    activeStyle_ = context.style;
    anchorActive();
    activeGhostChars_ = std::max(activeGhostChars_, static_cast<std::int64_t>(Unicode::characterCount(partial.text)));
    overlay_->show(partial.text, *activeBounds_, activeStyle_);
}

void Coordinator::emitDebug(const std::optional<TextContext>& context,
                            const std::optional<std::string>& suggestionSource, double captureMillis,
                            double predictMillis, bool shown, const PromptNote& note) {
    // Returns before any character counting, so the record costs nothing when nobody listens.
    if (!onDebugSnapshot) return;
    DebugInfo info;
    if (context) {
        info.bundleID = context->appBundleID ? context->appBundleID : frontmostBundleID();
        info.appName = context->appName;
        info.fieldLabel = context->fieldLabel;
        info.windowTitle = context->windowTitle;
        info.documentURL = context->documentURL;
        // Clipboard and screen text enter the record only as lengths, with 0 when absent.
        info.clipboardChars =
            context->clipboardText ? static_cast<std::int64_t>(Unicode::characterCount(*context->clipboardText)) : 0;
        info.screenChars =
            context->screenText ? static_cast<std::int64_t>(Unicode::characterCount(*context->screenText)) : 0;
        info.contextSource = context->source;
        info.prefix = std::string(context->currentWordPrefix());
        info.caretSource = context->caretSource;
        info.caretRect = context->caretBounds;
    } else {
        info.bundleID = frontmostBundleID();
    }
    info.suggestionSource = suggestionSource;
    info.appInstructionChars = note.appInstructionChars;
    info.captureMillis = captureMillis;
    info.predictMillis = predictMillis;
    info.endToEndMillis = millisSince(scheduleTime_);
    info.shown = shown;
    onDebugSnapshot(info);
}

}  // namespace murvel
