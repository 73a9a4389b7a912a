/*
 * Connects keys, focus and caret changes to the suggestion on screen. handle() decides for each
 * key whether it is taken or left to the application, and on the way accepts, advances or
 * dismisses the ghost in active_. dismiss() is the common way back to having no ghost: pausing,
 * new settings, a new predictor and a focus change all use it. Callbacks handed to adapters hold a
 * weak reference to alive_, because the adapters are shared and can outlive this object.
 */
#include "MurvelAppCore/Coordinator.hpp"

#include "MurvelBase/Unicode.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace murvel {

namespace {

// Stand-ins for adapters the caller did not give.
class NullKeySource final : public KeySource {
public:
    void setHandler(Handler) override {}
    // Reports success, so a coordinator without a key source still starts, though no key ever
    // arrives.
    bool start() override { return true; }
    void stop() override {}
};

class NullFocusSource final : public FocusSource {
public:
    void setCallbacks(std::function<void()>, std::function<void()>) override {}
    void start() override {}
    void stop() override {}
};

class NullOverlay final : public GhostRendering {
public:
    void show(std::string_view, const Rect&, const TextStyle&) override {}
    void hide() override {}
};

class NullInserter final : public TextInserting {
public:
    // Reports failure, so accept() returns early and leaves the ghost and the statistics as they
    // were.
    bool insert(std::string_view, const AppPolicy&) override { return false; }
};

// Longer pauses than this have no end in practice and would overflow the
// clock's range.
constexpr double maxFinitePauseSeconds = 100.0 * 365 * 24 * 3600;

}  // namespace

Coordinator::Coordinator(std::shared_ptr<const Predictor> predictor, MurvelSettings settings,
                         AppPolicyStore policyStore, CoordinatorAdapters adapters)
    : loop_(std::move(adapters.loop)),
      keys_(adapters.keys ? std::move(adapters.keys) : std::make_shared<NullKeySource>()),
      focus_(adapters.focus ? std::move(adapters.focus) : std::make_shared<NullFocusSource>()),
      capture_(std::move(adapters.capture)),
      overlay_(adapters.overlay ? std::move(adapters.overlay) : std::make_shared<NullOverlay>()),
      accessory_(adapters.accessory ? std::move(adapters.accessory) : std::make_shared<NullAccessory>()),
      inserter_(adapters.inserter ? std::move(adapters.inserter) : std::make_shared<NullInserter>()),
      screenText_(adapters.screenText ? std::move(adapters.screenText) : std::make_shared<NullScreenText>()),
      runner_(adapters.runner ? std::move(adapters.runner) : std::make_shared<ThreadBackgroundRunner>()),
      frontmostBundleID_(std::move(adapters.frontmostBundleID)),
      predictor_(std::move(predictor)),
      policyStore_(std::move(policyStore)),
      settings_(std::move(settings)) {
    // Checked here because the pointers have already been moved into the members; it must come
    // before the first use of loop_ below.
    if (!loop_) throw std::invalid_argument("Coordinator needs a main loop");
    if (!predictor_) throw std::invalid_argument("Coordinator needs a predictor");
    const auto now = loop_->now();
    scheduleTime_ = now;
    pendingInsertionUntil_ = now;

    if (!frontmostBundleID_) {
        // Held weakly, so that this lookup does not keep the reader alive. Once the reader is
        // gone, no application is known.
        std::weak_ptr<FieldReader> reader = adapters.fieldReader;
        frontmostBundleID_ = [reader]() -> std::optional<std::string> {
            auto held = reader.lock();
            if (!held) return std::nullopt;
            auto app = held->frontmostApplication();
            return app ? app->bundleID : std::nullopt;
        };
    }
    // liveCapture_ is set only when the caller gave no capture. applySettings() relies on this to
    // leave a supplied capture, and the screen text with it, alone.
    if (!capture_) {
        ClipboardContext& clipboard = adapters.clipboard ? *adapters.clipboard : ClipboardContext::shared();
        liveCapture_ = std::make_shared<ContextCapture>(adapters.fieldReader, policyStore_, clipboard);
        liveCapture_->setIncludeAppContext(settings_.includeAppContext);
        liveCapture_->setIncludeClipboard(settings_.includeClipboard);
        screenText_->setEnabled(settings_.includeScreenText);
        std::weak_ptr<ScreenTextProviding> provider = screenText_;
        liveCapture_->setScreenTextSource([provider]() -> std::optional<std::string> {
            auto held = provider.lock();
            return held ? held->latestText() : std::nullopt;
        });
        capture_ = liveCapture_;
    }
    // lock() fails once the coordinator is destroyed, so a late click never reaches a dangling
    // `this`.
    std::weak_ptr<int> alive = alive_;
    accessory_->setOnClick([this, alive] {
        if (alive.lock() && onAccessoryClick) onAccessoryClick();
    });
}

// The callbacks are emptied because the adapters may be held elsewhere and live on.
Coordinator::~Coordinator() {
    cancelPredictTask();
    cancelAcceptDisplayTask();
    keys_->setHandler({});
    focus_->setCallbacks({}, {});
    accessory_->setOnClick({});
}

// MARK: Lifecycle

bool Coordinator::start() {
    std::weak_ptr<int> alive = alive_;
    // The handler and the taken keys are set before the key source starts, so the first event
    // already finds them.
    keys_->setHandler([this, alive](const KeyEvent& event) { return alive.lock() ? handle(event) : false; });
    keys_->setTakenKeys(takenKeys());
    focus_->setCallbacks(
        [this, alive] {
            if (alive.lock()) handleFocusChanged();
        },
        [this, alive] {
            if (alive.lock()) handleCaretMoved();
        });
    focus_->start();
    screenText_->refresh(true);
    placeAccessory();
    // Started last, and its result is the result of start(). The focus source is already running
    // even when this is false.
    return keys_->start();
}

void Coordinator::stop() {
    cancelPredictTask();
    cancelAcceptDisplayTask();
    focus_->stop();
    keys_->stop();
    // The user did not reject this ghost, so it is counted as superseded and not as dismissed.
    dismiss(SessionStats::GhostFate::superseded);
    accessory_->hide();
}

void Coordinator::applySettings(const MurvelSettings& settings) {
    // Stored first, since takenKeys() and placeAccessory() read the member and not the argument.
    settings_ = settings;
    keys_->setTakenKeys(takenKeys());
    policyStore_ = settings_.makePolicyStore();
    if (liveCapture_) {
        liveCapture_->setPolicyStore(policyStore_);
        liveCapture_->setIncludeAppContext(settings_.includeAppContext);
        liveCapture_->setIncludeClipboard(settings_.includeClipboard);
        screenText_->setEnabled(settings_.includeScreenText);
        if (settings_.includeScreenText) {
            screenText_->refresh(true);
        } else {
            // Text already read must go too, or it could still reach a prediction after the option
            // is switched off.
            screenText_->clear();
        }
    }
    // Switched off, no key would dismiss a ghost left on screen any more.
    if (!settings_.enabled) {
        cancelPredictTask();
        dismiss(SessionStats::GhostFate::superseded);
    }
    placeAccessory();
}

void Coordinator::replacePredictor(std::shared_ptr<const Predictor> predictor) {
    // A null predictor is ignored and the present one stays, which keeps predictor_ non-null as
    // the constructor demands.
    if (!predictor) return;
    cancelPredictTask();
    predictor_ = std::move(predictor);
    // A ghost on screen came from the old predictor, so it goes with it.
    dismiss(SessionStats::GhostFate::superseded);
}

void Coordinator::resetStats() {
    stats_ = SessionStats{};
}

// MARK: Pause

void Coordinator::pause(double seconds) {
    // NaN would fail the comparison below and reach the conversion, which has no defined result
    // for it.
    if (std::isnan(seconds)) return;
    if (seconds >= maxFinitePauseSeconds) {
        // The largest time stands for a pause without end. Infinity lands here, as does anything
        // from 3,153,600,000 seconds up; 3600 takes the other branch and ends one hour from now.
        pausedUntil_ = MainLoop::WallTime::max();
    } else {
        const auto span =
            std::chrono::duration_cast<MainLoop::WallTime::duration>(std::chrono::duration<double>(seconds));
        pausedUntil_ = loop_->wallNow() + span;
    }
    cancelPredictTask();
    dismiss(SessionStats::GhostFate::superseded);
}

void Coordinator::resume() {
    pausedUntil_.reset();
}

// No timer ends a pause. An expired end time stays stored and simply no longer counts, from the
// very moment it is reached.
bool Coordinator::isPaused() const {
    return pausedUntil_ && loop_->wallNow() < *pausedUntil_;
}

std::optional<MainLoop::WallTime> Coordinator::pausedUntilDate() const {
    // An endless pause gives no date, just like no pause at all; isPaused() tells the two apart.
    if (!isPaused() || *pausedUntil_ == MainLoop::WallTime::max()) return std::nullopt;
    return pausedUntil_;
}

// MARK: Keys

std::optional<std::string> Coordinator::frontmostBundleID() const {
    return frontmostBundleID_();
}

bool Coordinator::isOwnAppFrontmost() const {
    const auto id = frontmostBundleID();
    return id && *id == ownBundleID;
}

// The button needs a known caret. Without one, or over this application's own windows, it is
// hidden rather than left at an old place.
void Coordinator::placeAccessory() {
    if (settings_.accessoryButtonVisible && !isOwnAppFrontmost()) {
        if (const auto caret = capture_->caretBounds()) {
            accessory_->show(*caret);
            return;
        }
    }
    accessory_->hide();
}

std::vector<KeystrokeShortcut> Coordinator::takenKeys() const {
    // handle() returns true for these alone.
    std::vector<KeystrokeShortcut> taken{settings_.acceptPartialShortcut, settings_.dismissShortcut};
    for (const auto& shortcut : {settings_.acceptFullShortcut, settings_.forceShortcut, settings_.toggleShortcut})
        if (shortcut) taken.push_back(*shortcut);
    return taken;
}

// True means the key is taken, false that the application receives it. The order of the checks
// matters: the toggle comes before the pause check because it must also end a pause, and if two
// settings share a shortcut the earlier check wins.
bool Coordinator::handle(const KeyEvent& event) {
    if (isOwnAppFrontmost()) return false;
    if (event.matches(settings_.toggleShortcut)) {
        if (!settings_.enabled) return false;
        if (isPaused()) {
            resume();
        } else {
            pause(std::numeric_limits<double>::infinity());
        }
        return true;
    }
    if (!settings_.enabled || isPaused()) return false;
    if (event.matches(settings_.forceShortcut)) {
        forcePredict();
        return true;
    }
    if (event.matches(settings_.acceptPartialShortcut)) {
        // Without a visible ghost the key keeps its usual meaning, such as Tab moving on in a
        // form.
        if (!ghostVisible()) return false;
        // A copy, because accept() takes a reference and resets or replaces active_ while it
        // works.
        const Suggestion shown = *active_;
        accept(shown, settings_.acceptWholeOnTab);
        return true;
    }
    if (event.matches(settings_.acceptFullShortcut)) {
        if (!ghostVisible()) return false;
        const Suggestion shown = *active_;
        accept(shown, true);
        return true;
    }
    if (event.matches(settings_.dismissShortcut)) {
        if (!active_) return false;
        if (!overlay_->isVisible()) {
            // Nothing the user could see: the key is the application's.
            dismiss(SessionStats::GhostFate::superseded);
            return false;
        }
        stats_.noteDismissed();
        dismiss(SessionStats::GhostFate::dismissed);
        return true;
    }
    // These keys are only observed: after the bookkeeping, each case ends in the false below, so
    // the application still gets them.
    switch (event.kind) {
        case KeyEvent::Kind::tab:
        case KeyEvent::Kind::escape:
            break;
        case KeyEvent::Kind::deletion:
            capture_->noteDeletedBackward();
            pendingInsertion_.reset();
            dismiss(SessionStats::GhostFate::superseded);
            schedulePredict();
            break;
        case KeyEvent::Kind::navigation:
        case KeyEvent::Kind::other:
            dismiss(SessionStats::GhostFate::superseded);
            break;
        case KeyEvent::Kind::character:
            // The capture learns the text before typeThrough() asks it for the caret and before a
            // new prediction is scheduled.
            capture_->noteTyped(event.text);
            pendingInsertion_.reset();
            typeThrough(event.text);
            schedulePredict();
            break;
    }
    return false;
}

bool Coordinator::ghostVisible() const {
    return active_ && !active_->text.empty() && overlay_->isVisible();
}

// Keeps the ghost as long as the user types what it proposes. It goes when the text departs from
// it, when it is used up, which has a fate of its own in the statistics, or when the caret is
// unknown and the rest could not be placed.
void Coordinator::typeThrough(const std::string& text) {
    if (!active_) {
        dismiss(SessionStats::GhostFate::superseded);
        return;
    }
    auto advanced = active_->advanced(text);
    if (!advanced) {
        dismiss(SessionStats::GhostFate::superseded);
        return;
    }
    if (advanced->text.empty()) {
        dismiss(SessionStats::GhostFate::typedThrough);
        return;
    }
    const auto caret = capture_->caretBounds();
    if (!caret) {
        dismiss(SessionStats::GhostFate::superseded);
        return;
    }
    active_ = std::move(*advanced);
    activeBounds_ = caret;
    advanceAnchor(text);
    stats_.noteTypedThrough();
    renderActive();
}

// MARK: Acceptance and dismissal

void Coordinator::accept(const Suggestion& suggestion, std::optional<bool> whole) {
    // An unset `whole` falls back to the setting; handle() passes a value in both of its calls.
    const bool wholeText = whole.value_or(settings_.acceptWholeOnTab);
    const std::string text = wholeText ? suggestion.text : std::string(suggestion.nextWordChunk());
    const AppPolicy policy = policyStore_.policy(frontmostBundleID());
    // Nothing has been changed up to here, so a failed insertion leaves the ghost as it was.
    if (!inserter_->insert(text, policy)) return;
    // Inserted text counts as typed, which keeps the captured context in line with the field.
    capture_->noteTyped(text);
    advanceAnchor(text);
    // Counted in characters, not bytes, to match dropFirst() below. If the chunk of "see you soon"
    // is "see ", 4 characters are counted and "you soon" remains.
    const auto insertedChars = Unicode::characterCount(text);
    stats_.noteAccepted(static_cast<std::int64_t>(insertedChars));
    notePendingInsertion(text);
    const std::string remainder(Unicode::dropFirst(suggestion.text, insertedChars));
    ++displayEpoch_;
    if (activeGhostChars_ > 0) {
        stats_.noteGhostRetired(activeGhostChars_, SessionStats::GhostFate::accepted);
        // Set to zero so that a later dismiss() does not count the same ghost a second time.
        activeGhostChars_ = 0;
    }
    if (remainder.empty()) {
        active_.reset();
    } else {
        Suggestion rest;
        // The rest keeps the id and source, so accepting word by word stays within one suggestion.
        rest.id = suggestion.id;
        rest.source = suggestion.source;
        rest.text = remainder;
        active_ = std::move(rest);
    }
    stageAcceptDisplay();
    schedulePredict(0);
}

// May be called with no ghost present: the statistics then stay untouched, but both counters still
// rise and the overlay is hidden again. The fate affects only the statistics, not what is reset.
void Coordinator::dismiss(SessionStats::GhostFate fate) {
    cancelAcceptDisplayTask();
    pendingAcceptDisplay_ = false;
    preAcceptBounds_.reset();
    if (activeGhostChars_ > 0) {
        stats_.noteGhostRetired(activeGhostChars_, fate);
        activeGhostChars_ = 0;
    }
    ++displayEpoch_;
    ++invalidations_;
    active_.reset();
    activeBounds_.reset();
    activeStyle_ = TextStyle{};
    anchorIndex_.reset();
    unconfirmedUnits_ = 0;
    overlay_->hide();
}

// MARK: Focus

void Coordinator::handleFocusChanged() {
    // Comes before the check below, so the button follows the focus even while suggestions are not
    // live.
    placeAccessory();
    // Whatever was being predicted belongs to the field that lost the focus.
    ++invalidations_;
    if (!suggestionsLive()) return;
    // Typed text and a pending insertion describe the old field and must not carry over into the
    // new one.
    capture_->resetBuffer();
    pendingInsertion_.reset();
    refreshScreenText(true);
    dismiss(SessionStats::GhostFate::superseded);
}

void Coordinator::refreshScreenText(bool clearFirst) {
    // Clearing first keeps the previous field's text from being used until the refresh delivers.
    if (clearFirst) screenText_->clear();
    screenText_->refresh(true);
}

double Coordinator::millisSince(MainLoop::TimePoint start) const {
    // Counted in nanoseconds and divided as a double to keep fractions: 1,500,000 ns gives 1.5.
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(loop_->now() - start).count()) /
           1'000'000.0;
}

}  // namespace murvel
