#pragma once

// The state machine of the live pipeline: turns key presses in another
// application into ghost suggestions, accepts them whole or word by word,
// lets the user type through them, dismisses them, pauses and resumes, and
// keeps the session statistics. It reaches the desktop only through the
// small interfaces it is given, so it runs headless in tests.
//
// Everything here runs on the main thread. The predictor runs on the
// background runner; its partial and final results hop back through the
// main loop and are dropped when a newer display generation exists.

#include "ContextCapture/ClipboardContext.hpp"
#include "ContextCapture/ContextCapture.hpp"
#include "ContextCapture/ContextCapturing.hpp"
#include "ContextCapture/FieldReader.hpp"
#include "MurvelAppCore/AccessoryPresenting.hpp"
#include "MurvelAppCore/BackgroundRunner.hpp"
#include "MurvelAppCore/FocusSource.hpp"
#include "MurvelAppCore/GhostRendering.hpp"
#include "MurvelAppCore/KeyEvent.hpp"
#include "MurvelAppCore/KeySource.hpp"
#include "MurvelAppCore/MainLoop.hpp"
#include "MurvelAppCore/ScreenTextProviding.hpp"
#include "MurvelAppCore/TextInserting.hpp"
#include "MurvelCore/AppPolicyStore.hpp"
#include "MurvelCore/Cancellation.hpp"
#include "MurvelCore/DebugInfo.hpp"
#include "MurvelCore/MurvelSettings.hpp"
#include "MurvelCore/Predictor.hpp"
#include "MurvelCore/SessionStats.hpp"
#include "MurvelCore/Suggestion.hpp"
#include "MurvelCore/TextStyle.hpp"
#include "MurvelCore/Version.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace murvel {

// The adapters a coordinator works through. Only the loop is required; an
// absent adapter does nothing (keys, focus, overlay, inserter, accessory,
// screen text), and an absent capture becomes a ContextCapture over
// `fieldReader` whose options follow the settings.
struct CoordinatorAdapters {
    std::shared_ptr<MainLoop> loop;
    std::shared_ptr<KeySource> keys;
    std::shared_ptr<FocusSource> focus;
    std::shared_ptr<ContextCapturing> capture;
    std::shared_ptr<FieldReader> fieldReader;  // used only when `capture` is absent
    ClipboardContext* clipboard = nullptr;     // for that capture; absent: the shared one
    std::shared_ptr<GhostRendering> overlay;
    std::shared_ptr<AccessoryPresenting> accessory;
    std::shared_ptr<TextInserting> inserter;
    std::shared_ptr<ScreenTextProviding> screenText;
    std::shared_ptr<BackgroundRunner> runner;  // absent: a worker thread of its own
    // The identifier of the frontmost application; absent: the field reader's
    // frontmost application, else none.
    std::function<std::optional<std::string>()> frontmostBundleID;
};

class Coordinator {
public:
    using Milliseconds = std::chrono::milliseconds;

    // The identifier by which the own application is recognised as frontmost
    // (a "bundle ID" here is a desktop-file id, see Version.hpp).
    static constexpr std::string_view ownBundleID = kApplicationIdentifier;
    // Bounds applied to a debounce from stored settings.
    static constexpr std::int64_t maxDebounceMilliseconds = 2000;
    static constexpr Milliseconds retryDelay{25};  // accepted text not yet in the field
    static constexpr Milliseconds pendingInsertionWindow{250};
    static constexpr Milliseconds acceptDisplayDeadline{120};
    static constexpr Milliseconds acceptDisplayPollInterval{8};

    // Throws std::invalid_argument without a loop or a predictor.
    Coordinator(std::shared_ptr<const Predictor> predictor, MurvelSettings settings, AppPolicyStore policyStore,
                CoordinatorAdapters adapters);
    ~Coordinator();
    Coordinator(const Coordinator&) = delete;
    Coordinator& operator=(const Coordinator&) = delete;

    // Wires and starts the focus source and the key source; false when the key
    // source cannot start (the caller then drops the coordinator).
    bool start();
    // Cancels the running work, stops both sources, hides ghost and accessory.
    // The pause and the statistics remain.
    void stop();
    // A settings change from the application. Switching suggestions off hides
    // a shown ghost and cancels the running prediction.
    void applySettings(const MurvelSettings& settings);
    void replacePredictor(std::shared_ptr<const Predictor> predictor);
    void resetStats();

    // Seconds; infinity pauses with no end.
    void pause(double seconds);
    void resume();
    bool isPaused() const;
    // Nothing when not paused or when the pause has no end.
    std::optional<MainLoop::WallTime> pausedUntilDate() const;

    // True swallows the key.
    bool handle(const KeyEvent& event);
    // The shortcuts handle() may take a key for.
    std::vector<KeystrokeShortcut> takenKeys() const;
    void handleFocusChanged();
    void handleCaretMoved();

    // Without `whole`, the setting acceptWholeOnTab decides.
    void accept(const Suggestion& suggestion, std::optional<bool> whole = std::nullopt);
    void dismiss(SessionStats::GhostFate fate);
    void forcePredict();
    // Without a delay, the settings' debounce.
    void schedulePredict(std::optional<std::int64_t> afterMillis = std::nullopt);

    const SessionStats& stats() const { return stats_; }
    const MurvelSettings& settings() const { return settings_; }
    // Changes only the stored value; applySettings() is the full change.
    void setSettings(const MurvelSettings& settings) { settings_ = settings; }
    const AppPolicyStore& policyStore() const { return policyStore_; }

    // One record per prediction that reaches an outcome, while set.
    std::function<void(const DebugInfo&)> onDebugSnapshot;
    std::function<void()> onAccessoryClick;

    // The ghost as it stands, for the debug panel and tests.
    const std::optional<Suggestion>& activeSuggestion() const { return active_; }
    bool isAcceptDisplayPending() const { return pendingAcceptDisplay_; }
    bool isPredictionScheduled() const;

    // The debounce in force: the setting clamped to 0…2000 ms.
    std::int64_t debounceMillis() const;

private:
    struct PredictRun;

    bool suggestionsLive() const { return settings_.enabled && !isPaused(); }
    bool isOwnAppFrontmost() const;
    std::optional<std::string> frontmostBundleID() const;
    void placeAccessory();
    void refreshScreenText(bool clearFirst);
    // A ghost that a shortcut may take: one shown where the user can see it.
    bool ghostVisible() const;
    void typeThrough(const std::string& text);

    // Prediction loop.
    void cancelPredictTask();
    void scheduleRun(std::chrono::nanoseconds delay);
    void runPredict();
    void finishPredict(const std::shared_ptr<PredictRun>& run, std::optional<Suggestion> result);
    void showResult(const Suggestion& result, const TextContext& context, std::uint64_t signpost);
    void showPartial(const Suggestion& partial, std::uint64_t epoch, const TextContext& context);
    void emitDebug(const std::optional<TextContext>& context, const std::optional<std::string>& suggestionSource,
                   double captureMillis, double predictMillis, bool shown, const PromptNote& note);

    // Accept display.
    void notePendingInsertion(std::string_view text);
    bool contextReflectsPendingInsertion(const TextContext& context) const;
    bool reflectsPendingInsertion(const TextContext& context);
    void stageAcceptDisplay();
    void pollAcceptDisplay();
    void finishAcceptDisplayAtDeadline();
    void applyPendingAcceptDisplay(const std::optional<Rect>& bounds);
    void cancelAcceptDisplayTask();
    void renderActive();

    // Where in the text the ghost continues.
    void anchorActive();
    void advanceAnchor(std::string_view text);
    bool caretIndexExplained(std::int64_t index);
    void confirmAnchor();

    double millisSince(MainLoop::TimePoint start) const;

    std::shared_ptr<MainLoop> loop_;
    std::shared_ptr<KeySource> keys_;
    std::shared_ptr<FocusSource> focus_;
    std::shared_ptr<ContextCapturing> capture_;
    std::shared_ptr<ContextCapture> liveCapture_;  // the capture whose options follow the settings
    std::shared_ptr<GhostRendering> overlay_;
    std::shared_ptr<AccessoryPresenting> accessory_;
    std::shared_ptr<TextInserting> inserter_;
    std::shared_ptr<ScreenTextProviding> screenText_;
    std::shared_ptr<BackgroundRunner> runner_;
    std::function<std::optional<std::string>()> frontmostBundleID_;

    std::shared_ptr<const Predictor> predictor_;
    AppPolicyStore policyStore_;
    MurvelSettings settings_;

    // The one prediction task: a timer while it sleeps, then a run awaiting
    // the predictor on the runner.
    std::optional<MainLoop::TimerID> predictTimer_;
    std::shared_ptr<PredictRun> predictRun_;

    // The one accept-display poll.
    std::optional<MainLoop::TimerID> acceptDisplayTimer_;
    MainLoop::TimePoint acceptDisplayDeadlineAt_{};
    bool pendingAcceptDisplay_ = false;
    std::optional<Rect> preAcceptBounds_;

    std::optional<Suggestion> active_;
    std::optional<Rect> activeBounds_;
    TextStyle activeStyle_;
    MainLoop::TimePoint scheduleTime_{};
    SessionStats stats_;
    std::optional<MainLoop::WallTime> pausedUntil_;
    std::optional<std::string> pendingInsertion_;
    MainLoop::TimePoint pendingInsertionUntil_{};
    // Counts dismissals and focus changes: a result captured before the last
    // one belongs to another place and is dropped.
    std::uint64_t invalidations_ = 0;
    std::uint64_t displayEpoch_ = 0;
    std::int64_t activeGhostChars_ = 0;
    // The caret offset (UTF-16 units) the ghost continues from, once what was
    // typed through it or accepted has reached the field; and how many of
    // those units the field may not show yet. An offset outside that span
    // means the caret went elsewhere (a click), where the ghost is wrong.
    std::optional<std::int64_t> anchorIndex_;
    std::int64_t unconfirmedUnits_ = 0;

    // Closures that outlive the coordinator (posted results, timers on a
    // foreign loop) hold this weakly and do nothing once it is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace murvel
