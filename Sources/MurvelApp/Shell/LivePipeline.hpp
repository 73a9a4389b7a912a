#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "InputMethod/AccessibilityThread.hpp"
#include "InputMethod/InputMethodService.hpp"
#include "MurvelCore/DebugInfo.hpp"
#include "MurvelCore/MurvelSettings.hpp"
#include "MurvelCore/Predictor.hpp"
#include "MurvelCore/SecureInputState.hpp"
#include "MurvelCore/SessionStats.hpp"

namespace murvel {

// What the application needs of the running completion pipeline (the
// coordinator with its input-method engine, capture and ghost). Main thread only.
class LivePipeline {
public:
    using Clock = std::chrono::system_clock;

    virtual ~LivePipeline() = default;

    // Registers the input-method engine and starts observing; false when the
    // input-method daemon refused (the caller drops the pipeline and retries later).
    virtual bool start() = 0;
    // Cancels its work, hides ghost and accessory and unregisters the engine, so
    // that no field keeps a ghost. Safe to call twice.
    virtual void stop() = 0;

    virtual bool isPaused() = 0;
    virtual std::optional<Clock::time_point> pausedUntil() = 0;
    virtual void pause(std::chrono::seconds duration) = 0;
    virtual void resume() = 0;

    virtual void applySettings(const MurvelSettings& settings) = 0;
    virtual void replacePredictor(std::shared_ptr<Predictor> predictor) = 0;
    virtual SessionStats stats() = 0;
    virtual void resetStats() = 0;
    // Each prediction's record while set; an empty function clears it.
    virtual void setDebugCallback(std::function<void(const DebugInfo&)> callback) = 0;
    // A password or PIN field has the focus; names the focused application.
    virtual SecureInputState secureInputState() = 0;
    // The accessibility tree's own thread, which the field reader uses: other
    // readers of the tree (field diagnostics) post their jobs to it, never call
    // the tree from the main thread. Null when the session has no AT-SPI bus;
    // jobs posted after stop() are dropped unrun.
    virtual std::shared_ptr<InputMethod::AccessibilityRunner> accessibility() { return nullptr; }
    // Whether the input-method daemon went away (and came back) while it ran.
    virtual InputMethod::ConnectionRecord inputMethodConnection() { return {}; }
};

struct PipelineParts {
    std::shared_ptr<Predictor> predictor;
    MurvelSettings settings;
    std::function<void()> onAccessoryClick;
};

// Makes a pipeline; nothing when this build has none.
using PipelineFactory = std::function<std::unique_ptr<LivePipeline>(PipelineParts parts)>;

}  // namespace murvel
