/*
 * Adapts a Coordinator to the LivePipeline interface the application works with. The factory asks
 * for a fresh set of desktop adapters on each call and, once it has them and a main loop, moves
 * them into a new pipeline. Most calls then go straight to the coordinator; secure input, the
 * tree's runner and the connection record are answered from handles kept beside it. Stopping
 * follows a fixed order, the tree's thread before the coordinator, and destruction goes through
 * the same path.
 */
#include "MurvelApp/Shell/CoordinatorPipeline.hpp"

#include <cmath>
#include <limits>

namespace murvel {

namespace {

class CoordinatorPipeline final : public LivePipeline {
public:
    // Members are initialised in the order they are declared, so reader_ copies the field reader
    // before coordinator_ takes the adapters by move. Declaring coordinator_ earlier would leave
    // reader_ empty. Being declared after the three handles, it is also destroyed before them.
    CoordinatorPipeline(PipelineParts parts, PipelineAdapters adapters)
        : reader_(adapters.coordinator.fieldReader),
          accessibility_(std::move(adapters.accessibility)),
          connection_(std::move(adapters.inputMethodConnection)),
          coordinator_(std::move(parts.predictor), parts.settings, parts.settings.makePolicyStore(),
                       std::move(adapters.coordinator)) {
        coordinator_.onAccessoryClick = std::move(parts.onAccessoryClick);
    }

    ~CoordinatorPipeline() override {
        stop();
        // Even when it never started: no job may outlive the adapters it reads.
        if (accessibility_) accessibility_->stop();
    }

    bool start() override {
        // A refused start leaves the flag false, so a later stop() returns early and never stops a
        // coordinator that did not start.
        started_ = coordinator_.start();
        return started_;
    }

    void stop() override {
        if (!started_) return;
        started_ = false;
        // Cleared first, so that nothing the coordinator does while stopping reaches the debug
        // panel. A caller that starts the pipeline again has to set the callback again.
        coordinator_.onDebugSnapshot = nullptr;
        // The tree's thread first: a job still running may use the engine's field.
        if (accessibility_) accessibility_->stop();
        coordinator_.stop();
    }

    bool isPaused() override { return coordinator_.isPaused(); }
    std::optional<Clock::time_point> pausedUntil() override { return coordinator_.pausedUntilDate(); }
    // The coordinator takes seconds as a double: five minutes arrive as 300 and go on as 300.0.
    void pause(std::chrono::seconds duration) override { coordinator_.pause(static_cast<double>(duration.count())); }
    void resume() override { coordinator_.resume(); }
    void applySettings(const MurvelSettings& settings) override { coordinator_.applySettings(settings); }
    void replacePredictor(std::shared_ptr<Predictor> predictor) override {
        coordinator_.replacePredictor(std::move(predictor));
    }
    SessionStats stats() override { return coordinator_.stats(); }
    void resetStats() override { coordinator_.resetStats(); }
    void setDebugCallback(std::function<void(const DebugInfo&)> callback) override {
        coordinator_.onDebugSnapshot = std::move(callback);
    }
    SecureInputState secureInputState() override {
        // The qualified name is needed, because inside the class the plain one finds this member
        // instead of the free function. Without a reader the answer is inactive.
        return reader_ ? murvel::secureInputState(*reader_) : SecureInputState::inactive();
    }
    std::shared_ptr<InputMethod::AccessibilityRunner> accessibility() override { return accessibility_; }
    InputMethod::ConnectionRecord inputMethodConnection() override {
        return connection_ ? connection_() : InputMethod::ConnectionRecord{};
    }

private:
    std::shared_ptr<FieldReader> reader_;
    std::shared_ptr<InputMethod::AccessibilityRunner> accessibility_;
    std::function<InputMethod::ConnectionRecord()> connection_;
    Coordinator coordinator_;
    bool started_ = false;
};

}  // namespace

SecureInputState secureInputState(FieldReader& reader) {
    const ContentPurpose purpose = reader.contentPurpose();
    // Either source is enough: the purpose the field declares or the subrole from the reader,
    // which is asked for only when the purpose is neither password nor PIN. A missing subrole
    // compares unequal.
    const bool secret = purpose == ContentPurpose::password || purpose == ContentPurpose::pin ||
                        reader.subrole() == std::optional<std::string>("AXSecureTextField");
    if (!secret) return SecureInputState::inactive();
    SecureInputState state;
    state.isActive = true;
    // The holder's name stays unset when the application is unknown or its name is empty; the
    // state is active all the same.
    if (auto app = reader.frontmostApplication(); app && app->name && !app->name->empty()) state.holderName = app->name;
    return state;
}

PipelineFactory coordinatorPipelineFactory(DesktopAdaptersFactory makeAdapters) {
    return [makeAdapters = std::move(makeAdapters)](PipelineParts parts) -> std::unique_ptr<LivePipeline> {
        auto adapters = makeAdapters ? makeAdapters() : std::nullopt;
        if (!adapters || !adapters->coordinator.loop) return nullptr;
        return std::make_unique<CoordinatorPipeline>(std::move(parts), std::move(*adapters));
    };
}

}  // namespace murvel
