#include "MurvelAppCore/Coordinator.hpp"

#include <algorithm>
#include <stdexcept>

namespace murvel {

// The first landing wires the adapters only; the state machine follows.

struct Coordinator::PredictRun {};

Coordinator::Coordinator(std::shared_ptr<const Predictor> predictor, MurvelSettings settings,
                         AppPolicyStore policyStore, CoordinatorAdapters adapters)
    : loop_(std::move(adapters.loop)),
      keys_(std::move(adapters.keys)),
      focus_(std::move(adapters.focus)),
      capture_(std::move(adapters.capture)),
      overlay_(std::move(adapters.overlay)),
      accessory_(adapters.accessory ? std::move(adapters.accessory) : std::make_shared<NullAccessory>()),
      inserter_(std::move(adapters.inserter)),
      screenText_(adapters.screenText ? std::move(adapters.screenText) : std::make_shared<NullScreenText>()),
      runner_(adapters.runner ? std::move(adapters.runner) : std::make_shared<ThreadBackgroundRunner>()),
      frontmostBundleID_(std::move(adapters.frontmostBundleID)),
      predictor_(std::move(predictor)),
      policyStore_(std::move(policyStore)),
      settings_(std::move(settings)) {
  if (!loop_) throw std::invalid_argument("Coordinator needs a main loop");
  if (!predictor_) throw std::invalid_argument("Coordinator needs a predictor");
}

Coordinator::~Coordinator() = default;

bool Coordinator::start() { return keys_ ? keys_->start() : true; }
void Coordinator::stop() {
  if (keys_) keys_->stop();
  if (focus_) focus_->stop();
}
void Coordinator::applySettings(const MurvelSettings& settings) { settings_ = settings; }
void Coordinator::replacePredictor(std::shared_ptr<const Predictor> predictor) {
  if (predictor) predictor_ = std::move(predictor);
}
void Coordinator::resetStats() { stats_ = SessionStats{}; }
void Coordinator::pause(double) {}
void Coordinator::resume() { pausedUntil_.reset(); }
bool Coordinator::isPaused() const { return false; }
std::optional<MainLoop::WallTime> Coordinator::pausedUntilDate() const { return std::nullopt; }
bool Coordinator::handle(const KeyEvent&) { return false; }
void Coordinator::handleFocusChanged() {}
void Coordinator::handleCaretMoved() {}
void Coordinator::accept(const Suggestion&, std::optional<bool>) {}
void Coordinator::dismiss(SessionStats::GhostFate) {}
void Coordinator::forcePredict() {}
void Coordinator::schedulePredict(std::optional<std::int64_t>) {}
bool Coordinator::isPredictionScheduled() const { return false; }
std::int64_t Coordinator::debounceMillis() const {
  return std::clamp<std::int64_t>(settings_.debounceMilliseconds, 0, maxDebounceMilliseconds);
}

}  // namespace murvel
